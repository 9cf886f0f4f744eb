#include "engine/runnable.h"

#include <gtest/gtest.h>

#include <string>

namespace duostack {
namespace {

// Each program with a mask of what can run: 1 where the run may stand.
TEST(RunnableTest, QuotedTextAndDefinitionsAroundBodiesNeverRun) {
    const std::pair<const char*, const char*> cases[] = {
        {"&\"ab\"i", "110001"},          // the text and its closing quote
        {"\"\"x", "101"},                // an empty text
        {"{a\"x\"}b", "1010001"},        // a body's own text: the name and "}" never run
        {"{}x", "101"},                  // a definition whose name is "}"
        {"{a{b\"}\"}}c", "1010101011"},  // a body's quote pairs only within it
        {"\"ab", "111"},                 // no partner: the run stops on the quote
        {"{ab", "111"},
        {"a}\"{\"", "11100"},            // a brace inside text is text
        {"", ""},
    };
    for (const auto& [program, mask] : cases) {
        const TCodeBuffer code(program);
        const TRunnable runnable(code);
        std::string got;
        for (int64_t p = 0; p < code.Length(); ++p) got += runnable.At(p) ? '1' : '0';
        EXPECT_EQ(got, mask) << program;
        EXPECT_FALSE(runnable.At(-1));
        EXPECT_FALSE(runnable.At(code.Length()));
    }
}

}  // namespace
}  // namespace duostack

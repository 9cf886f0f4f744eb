// Trace lines: what one step looks like, and when the writer lets go of them.
#include "engine/trace.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "console/console.h"

namespace duostack {
namespace {

std::string TraceOf(std::string_view code, TByteSink& sink, std::string input = {}) {
    TMachine machine;
    TStringSource in(std::move(input));
    TStringSink out;
    TConsole console(in, out);
    TTraceWriter tracer(sink);
    TRunOptions options;
    options.tracer = &tracer;
    RunCode(machine, console, std::make_shared<TCodeBuffer>(code), options);
    tracer.Flush();
    console.Flush();
    return out.Bytes();
}

TEST(TraceTest, OneLinePerExecutedStep) {
    TStringSink sink;
    // A skipped step is not executed, so it has no line.
    EXPECT_EQ(TraceOf("{a:}&?iai|t", sink), "0");
    EXPECT_EQ(sink.Bytes(),
              "step=1 depth=0 macro=- pos=0 char='{' op=define mode=0 s0=[] s1=[]\n"
              "step=2 depth=0 macro=- pos=4 char='&' op=push-zero mode=0 s0=[] s1=[]\n"
              "step=3 depth=0 macro=- pos=5 char='?' op=skip-if-zero mode=0 s0=[0] s1=[]\n"
              "step=4 depth=0 macro=- pos=7 char='a' op=macro mode=0 s0=[0] s1=[]\n"
              "step=5 depth=1 macro='a' pos=0 char=':' op=write-number mode=0 s0=[0] s1=[]\n"
              "step=6 depth=0 macro=- pos=8 char='i' op=increment mode=0 s0=[0] s1=[]\n"
              "step=7 depth=0 macro=- pos=9 char='|' op=switch-stack mode=0 s0=[1] s1=[]\n"
              "step=8 depth=0 macro=- pos=10 char='t' op=copy-to-other mode=1 s0=[1] s1=[]\n");
}

TEST(TraceTest, LongStacksShowTheirTopAndCount) {
    TStringSink sink;
    TraceOf("&i&ii&iii&iiii&iiiii\xff", sink);
    const std::string& lines = sink.Bytes();
    const std::string last = lines.substr(lines.rfind("step="));
    EXPECT_EQ(last,
              "step=21 depth=0 macro=- pos=20 char=\\xff op=nop mode=0 "
              "s0=[5 4 3 2 \u2026 n=5] s1=[]\n");
}

// Records each write, to see when the writer flushes.
class TCountingSink final : public TByteSink {
public:
    bool Write(const uint8_t* data, size_t size) override {
        writes.emplace_back(reinterpret_cast<const char*>(data), size);
        return true;
    }
    std::vector<std::string> writes;
};

TEST(TraceTest, BuffersLinesButFlushesBeforeAnInputWaits) {
    TCountingSink sink;
    EXPECT_EQ(TraceOf("&&&'&&", sink, "7\n"), "");
    // The first four lines go out together when "'" is about to read; the
    // rest at the end.
    ASSERT_EQ(sink.writes.size(), 2u);
    EXPECT_EQ(std::count(sink.writes[0].begin(), sink.writes[0].end(), '\n'), 4);
    EXPECT_NE(sink.writes[0].find("op=read-number"), std::string::npos);
    EXPECT_EQ(std::count(sink.writes[1].begin(), sink.writes[1].end(), '\n'), 2);
}

// Records steps and skips as "N:c" (executed) and "-N:c" (skipped after step N).
class TSkipRecorder final : public TTracer {
public:
    void OnStep(const TStepInfo& step) override { Add("", step); }
    void OnSkip(const TStepInfo& step) override { Add("-", step); }
    std::string seen;

private:
    void Add(const char* sign, const TStepInfo& step) {
        seen += sign + std::to_string(step.step) + ":" + static_cast<char>(step.character) +
                "@" + std::to_string(step.depth) + " ";
    }
};

TEST(TraceTest, SkipsAreSeenWhereTheyHappen) {
    struct TCase {
        std::string code;
        std::string seen;
    };
    const TCase cases[] = {
        // In straight code, and not when the top says no.
        {"&?:i!:", "1:&@0 2:?@0 -2::@0 3:i@0 4:!@0 -4::@0 "},
        // A body that ends in "?" skips the instruction after its caller,
        // after the return.
        {"{a?}&a:", "1:{@0 2:&@0 3:a@0 4:?@1 -4::@0 "},
        // A skipped "]" does not jump back: the loop ends.
        {"&ii[d?]", "1:&@0 2:i@0 3:i@0 4:[@0 5:d@0 6:?@0 7:]@0 8:[@0 9:d@0 10:?@0 -10:]@0 "},
    };
    for (const TCase& c : cases) {
        TMachine machine;
        TStringSource in;
        TStringSink out;
        TConsole console(in, out);
        TSkipRecorder recorder;
        TRunOptions options;
        options.tracer = &recorder;
        RunCode(machine, console, std::make_shared<TCodeBuffer>(c.code), options);
        EXPECT_EQ(recorder.seen, c.seen) << c.code;
    }
}

}  // namespace
}  // namespace duostack

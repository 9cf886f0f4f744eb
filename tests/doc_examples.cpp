// Runs every example of docs/language.md through the real binary and
// compares the result with the blocks shown next to it, so the language
// reference cannot drift from the interpreter.
//
// A fenced block marked "duostack" is a program ("duostack NAME": run from a
// file of that name instead of with -e). The fenced blocks that directly
// follow it, with only blank lines between, say what to expect:
//   input    standard input
//   output   standard output of a --plain run, less the block's last line end
//   stderr   standard error of that run, exactly; the exit status is then 1
//   session  standard output of a run without options, with every 13
//            removed, less the block's last line end; standard input is the
//            input block, or one empty line for the final prompt
// Blocks may be indented (inside a list item); the fence's indent is
// removed from every line of the block.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "support/process.h"
#include "support/test_pass.h"

namespace fs = std::filesystem;
using duostack::testing::BinaryArgs;
using duostack::testing::RunProcess;

namespace {

struct TExample {
    int line = 0;  // of the program's opening fence
    std::string name;
    std::string program;
    std::map<std::string, std::string> expect;  // by block kind
    std::string problem;                        // a malformed example
};

void PrintTo(const TExample& example, std::ostream* out) { *out << "language.md:" << example.line; }

struct TFence {
    int open = 0;   // line index of the opening fence
    int close = 0;  // line index of the closing fence
    std::string info;
    std::string body;
};

std::vector<TFence> ReadFences(const std::vector<std::string>& lines) {
    std::vector<TFence> fences;
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t indent = lines[i].find_first_not_of(' ');
        if (indent == std::string::npos || lines[i].compare(indent, 3, "```") != 0) continue;
        TFence fence;
        fence.open = static_cast<int>(i);
        fence.info = lines[i].substr(indent + 3);
        for (++i; i < lines.size(); ++i) {
            const size_t at = lines[i].find_first_not_of(' ');
            if (at != std::string::npos && lines[i].compare(at, std::string::npos, "```") == 0)
                break;
            const size_t strip = std::min(indent, lines[i].size());
            fence.body += lines[i].substr(strip) + "\n";
        }
        fence.close = static_cast<int>(i);
        fences.push_back(fence);
    }
    return fences;
}

bool BlankBetween(const std::vector<std::string>& lines, int from, int to) {
    for (int i = from + 1; i < to; ++i) {
        if (lines[static_cast<size_t>(i)].find_first_not_of(' ') != std::string::npos) return false;
    }
    return true;
}

std::vector<TExample> LoadExamples() {
    std::ifstream in(fs::path(DUOSTACK_SOURCE_DIR) / "docs" / "language.md", std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::vector<TExample> examples;
    if (lines.empty()) {
        examples.push_back({0, "", "", {}, "docs/language.md is missing or empty"});
        return examples;
    }
    const std::vector<TFence> fences = ReadFences(lines);
    for (size_t i = 0; i < fences.size(); ++i) {
        const std::string& info = fences[i].info;
        if (info != "duostack" && info.rfind("duostack ", 0) != 0) continue;
        TExample example;
        example.line = fences[i].open + 1;
        example.name = info.size() > 9 ? info.substr(9) : "";
        example.program = fences[i].body;
        for (size_t j = i + 1; j < fences.size(); ++j) {
            const std::string& kind = fences[j].info;
            if (kind != "input" && kind != "output" && kind != "stderr" && kind != "session") break;
            if (!BlankBetween(lines, fences[j - 1].close, fences[j].open)) break;
            example.expect[kind] = fences[j].body;
        }
        const auto& e = example.expect;
        if (!e.count("output") && !e.count("stderr") && !e.count("session")) {
            example.problem = "an example without an output, stderr or session block";
        }
        examples.push_back(example);
    }
    if (examples.empty()) examples.push_back({0, "", "", {}, "no examples found"});
    return examples;
}

std::string WithoutLastLineEnd(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

class DocExampleTest : public ::testing::TestWithParam<TExample> {};

TEST_P(DocExampleTest, ShowsWhatTheInterpreterDoes) {
    const TExample& example = GetParam();
    ASSERT_TRUE(example.problem.empty())
        << "language.md:" << example.line << ": " << example.problem;
    const auto& e = example.expect;
    const std::string input = e.count("input") ? e.at("input") : "";

    const fs::path dir = fs::temp_directory_path() / ("duostack-doc-" + std::to_string(getpid()) +
                                                      "-" + std::to_string(example.line));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::vector<std::string> source = {"-e", example.program};
    if (!example.name.empty()) {
        std::ofstream(dir / example.name, std::ios::binary) << example.program;
        source = {example.name};
    }
    duostack::testing::TProcessOptions options;
    options.workingDir = dir.string();
    options.timeoutSeconds = 30;

    if (e.count("output") || e.count("stderr")) {
        std::vector<std::string> args = {"-p"};
        args.insert(args.end(), source.begin(), source.end());
        options.input = input;
        const auto run = RunProcess(DUOSTACK_BINARY, BinaryArgs(args), options);
        EXPECT_FALSE(run.timedOut) << "language.md:" << example.line;
        EXPECT_EQ(run.out, WithoutLastLineEnd(e.count("output") ? e.at("output") : ""))
            << "language.md:" << example.line << ": standard output";
        EXPECT_EQ(run.err, e.count("stderr") ? e.at("stderr") : "")
            << "language.md:" << example.line << ": standard error";
        EXPECT_EQ(run.status, e.count("stderr") ? 1 : 0) << "language.md:" << example.line;
    }
    if (e.count("session")) {
        options.input = e.count("input") ? input : "\n";
        const auto run = RunProcess(DUOSTACK_BINARY, BinaryArgs(source), options);
        std::string out = run.out;
        std::erase(out, '\r');
        EXPECT_FALSE(run.timedOut) << "language.md:" << example.line;
        EXPECT_EQ(out, WithoutLastLineEnd(e.at("session")))
            << "language.md:" << example.line << ": session";
        EXPECT_EQ(run.err, "") << "language.md:" << example.line;
    }
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(LanguageReference, DocExampleTest, ::testing::ValuesIn(LoadExamples()),
                         [](const ::testing::TestParamInfo<TExample>& info) {
                             return "line_" + std::to_string(info.param.line);
                         });

}  // namespace

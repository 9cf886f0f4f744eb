// Runs the real duostack binary on every case file under tests/ and compares
// standard output, standard error and the exit status byte for byte.
//
// A case file holds "key: value" lines; a repeated key appends to its value.
// Values take C escapes (\n \r \t \0 \\ \xHH); trailing blanks are dropped,
// so a significant one is written \x20. "{program}" in args, stdout, output
// and stderr stands for the program file's name (without a program file, for
// the first argument), "{version}" in stdout for the project's version and
// "{native-tier}" for what the build says of its native tier. Keys:
//   program       the source file's bytes
//   program-file  a file of the repository to run instead (path from its root)
//   program-name  the name the source file gets (default prog.txt)
//   exec          run this instead of duostack: the program file, made
//                 executable, as a script ("./{program}"), with duostack's
//                 directory first on PATH; args then default to none
//   args          blank-separated arguments (default: {program})
//   stdin         bytes for standard input (default: none, input closed)
//   stdout        the exact bytes expected on standard output
//   output        shorthand: what the program writes, between the usual
//                 announcement and completion lines and the final prompt
//   stderr        the exact bytes expected on standard error (default: none)
//   status        the exit status expected (default 0)
//   timeout       seconds before the run counts as hung (default 30)
//   against       compare with the same run with these arguments first
//                 (--no-jit: the interpreter alone) instead of a fixed
//                 stdout; stderr and status are still the case's
//   max-steps     with against: run once per limit listed, each as
//                 "--max-steps N" before the arguments, and compare each
//                 run's stdout, stderr and status; stderr and status are
//                 then not given
// With DUOSTACK_TEST_NO_JIT=1, --no-jit goes before every case's arguments
// (not a script's: its first line holds duostack's).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "host/version.h"
#include "support/process.h"
#include "support/test_pass.h"

namespace fs = std::filesystem;
using duostack::testing::BinaryArgs;
using duostack::testing::Latin1ToUtf8;
using duostack::testing::RunProcess;

namespace {

std::string Unescape(const std::string& text, const std::string& where) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out.push_back(text[i]);
            continue;
        }
        if (++i == text.size()) throw std::runtime_error(where + ": dangling backslash");
        switch (text[i]) {
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case '0': out.push_back('\0'); break;
            case '\\': out.push_back('\\'); break;
            case 'x': {
                if (i + 2 >= text.size()) throw std::runtime_error(where + ": short \\x");
                out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
                i += 2;
                break;
            }
            default: throw std::runtime_error(where + ": unknown escape \\" + text[i]);
        }
    }
    return out;
}

struct TCase {
    fs::path file;
    std::map<std::string, std::string> values;
    bool Has(const std::string& key) const { return values.count(key) != 0; }
    std::string Get(const std::string& key, const std::string& fallback = "") const {
        auto it = values.find(key);
        return it == values.end() ? fallback : it->second;
    }
};

TCase ReadCase(const fs::path& file) {
    static const char* const kKeys[] = {"program", "program-file", "program-name", "exec",
                                        "args",    "stdin",        "stdout",       "output",
                                        "stderr",  "status",       "timeout",      "against",
                                        "max-steps"};
    TCase c;
    c.file = file;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string where = file.filename().string() + ":" + std::to_string(number);
        if (line.empty() || line[0] == '#') continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) throw std::runtime_error(where + ": expected key: value");
        const std::string key = line.substr(0, colon);
        if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
            throw std::runtime_error(where + ": unknown key " + key);
        }
        std::string value = line.substr(colon + 1);
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        c.values[key] += Unescape(value, where);
    }
    return c;
}

std::string Expand(std::string text, const std::string& name) {
    for (size_t at; (at = text.find("{program}")) != std::string::npos;) text.replace(at, 9, name);
    return text;
}

std::vector<fs::path> CaseFiles() {
    std::vector<fs::path> files;
    for (const auto& entry :
         fs::recursive_directory_iterator(fs::path(DUOSTACK_SOURCE_DIR) / "tests")) {
        if (entry.is_regular_file() && entry.path().extension() == ".case")
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string CaseName(const fs::path& file) {
    fs::path relative = fs::relative(file, fs::path(DUOSTACK_SOURCE_DIR) / "tests");
    std::string name = relative.replace_extension().string();
    for (char& ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return name;
}

std::string Visible(const std::string& bytes) {
    std::ostringstream out;
    for (const char ch : bytes) {
        const unsigned char b = static_cast<unsigned char>(ch);
        if (b == '\n')
            out << "\\n";
        else if (b == '\r')
            out << "\\r";
        else if (b == '\\')
            out << "\\\\";
        else if (b < 32 || b >= 127)
            out << "\\x"
                << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
        else
            out << ch;
    }
    return out.str();
}

// A name as the file system takes it: UTF-8 (Windows would otherwise read
// it in its code page).
fs::path Utf8Path(const std::string& name) { return fs::path(std::u8string(name.begin(), name.end())); }

#ifdef _WIN32
bool IsUtf8(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        const size_t length = b < 0x80 ? 1 : b >= 0xC2 && b < 0xE0 ? 2 : b >= 0xE0 && b < 0xF0 ? 3
                              : b >= 0xF0 && b < 0xF5 ? 4 : 0;
        if (length == 0 || i + length > bytes.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}
#endif

class CaseTest : public ::testing::TestWithParam<fs::path> {};

TEST_P(CaseTest, MatchesExpectedBytes) {
    const TCase c = ReadCase(GetParam());
#ifdef _WIN32
    // Windows runs no script by its "#!" line, and its names are Unicode:
    // bytes that are no UTF-8 cannot name a file or make an argument there.
    if (c.Has("exec")) GTEST_SKIP() << "a script: Windows does not read its \"#!\" line";
    if (c.Get("args").find("/dev/") != std::string::npos) {
        GTEST_SKIP() << "a device file Windows does not have";
    }
    if (!IsUtf8(c.Get("program-name")) || !IsUtf8(c.Get("args"))) {
        GTEST_SKIP() << "a name that is no UTF-8";
    }
#endif
    const fs::path dir = fs::temp_directory_path() /
                         ("duostack-e2e-" + std::to_string(getpid()) + "-" + CaseName(c.file));
    fs::remove_all(dir);
    fs::create_directories(dir);

    const std::string name = c.Get("program-name", "prog.txt");
    std::string program = c.Get("program");
    if (c.Has("program-file")) {
        std::ifstream in(fs::path(DUOSTACK_SOURCE_DIR) / c.Get("program-file"), std::ios::binary);
        ASSERT_TRUE(in) << "cannot read " << c.Get("program-file");
        program.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (c.Has("program") || c.Has("program-file")) {
        fs::create_directories((dir / Utf8Path(name)).parent_path());
        std::ofstream(dir / Utf8Path(name), std::ios::binary) << program;
    }

    const bool script = c.Has("exec");
    if (script) {
        fs::permissions(dir / name, fs::perms::owner_exec | fs::perms::group_exec,
                        fs::perm_options::add);
    }
    std::vector<std::string> args;
    std::istringstream words(Expand(c.Get("args", script ? "" : "{program}"), name));
    for (std::string word; words >> word;) args.push_back(word);

    const bool hasProgram = c.Has("program") || c.Has("program-file");
    const std::string shownName = Latin1ToUtf8(hasProgram     ? name
                                               : args.empty() ? "code.txt"
                                                              : args[0]);
    std::string expectedOut = Expand(c.Get("stdout"), shownName);
    for (size_t at; (at = expectedOut.find("{version}")) != std::string::npos;) {
        expectedOut.replace(at, 9, duostack::kVersion);
    }
    // What the build decided about the native tier.
    const std::string nativeTier = "{native-tier}";
    for (size_t at; (at = expectedOut.find(nativeTier)) != std::string::npos;) {
        expectedOut.replace(at, nativeTier.size(), DUOSTACK_NATIVE_STATUS);
    }
    if (c.Has("output")) {
        ASSERT_FALSE(c.Has("stdout")) << "give stdout or output, not both";
        expectedOut = "Executing " + shownName + "\r\r\n\r\r\n" +
                      Expand(c.Get("output"), shownName) + "\r\r\n\r\r\nExecution complete.\r\r\n>";
    }

    duostack::testing::TProcessOptions options;
    options.workingDir = dir.string();
    options.input = c.Get("stdin");
    options.closeInput = false;
    options.timeoutSeconds = std::stod(c.Get("timeout", "30"));
    // The expected names above come from the case's arguments as written.
    if (script) options.pathPrefix = fs::path(DUOSTACK_BINARY).parent_path().string();
    if (c.Has("against")) {
        ASSERT_FALSE(script || c.Has("stdout") || c.Has("output")) << "against takes no stdout";
        std::vector<std::string> first;
        std::istringstream againstWords(c.Get("against"));
        for (std::string word; againstWords >> word;) first.push_back(word);
        std::vector<std::string> limits;
        std::istringstream limitWords(c.Get("max-steps"));
        for (std::string word; limitWords >> word;) limits.push_back(word);
        if (limits.empty()) limits.push_back("");
        ASSERT_TRUE(limits.size() == 1 || !(c.Has("stderr") || c.Has("status")))
            << "several limits take no stderr or status";
        for (const std::string& limit : limits) {
            SCOPED_TRACE(limit.empty() ? "no step limit" : "--max-steps " + limit);
            std::vector<std::string> runArgs = args;
            if (!limit.empty()) runArgs.insert(runArgs.begin(), {"--max-steps", limit});
            std::vector<std::string> referenceArgs = first;
            referenceArgs.insert(referenceArgs.end(), runArgs.begin(), runArgs.end());
            const auto result = RunProcess(DUOSTACK_BINARY, BinaryArgs(runArgs), options);
            const auto reference = RunProcess(DUOSTACK_BINARY, referenceArgs, options);
            EXPECT_FALSE(result.timedOut || reference.timedOut) << "a run did not end in time";
            EXPECT_EQ(result.signal, 0) << "killed by a signal";
            EXPECT_TRUE(result.out == reference.out)
                << "standard output: " << result.out.size() << " bytes against "
                << reference.out.size();
            EXPECT_EQ(Visible(result.err), Visible(reference.err)) << "standard error";
            EXPECT_EQ(result.status, reference.status) << "exit status";
            if (c.Has("stderr")) {
                EXPECT_EQ(Visible(result.err), Visible(Expand(c.Get("stderr"), shownName)));
            }
            if (c.Has("status")) {
                EXPECT_EQ(result.status, std::stoi(c.Get("status")));
            }
        }
        fs::remove_all(dir);
        return;
    }
    const auto result = script ? RunProcess(Expand(c.Get("exec"), name), args, options)
                               : RunProcess(DUOSTACK_BINARY, BinaryArgs(args), options);
    fs::remove_all(dir);

    EXPECT_FALSE(result.timedOut) << "the run did not end in time";
    EXPECT_EQ(result.signal, 0) << "killed by a signal";
    EXPECT_EQ(Visible(result.out), Visible(expectedOut)) << "standard output";
    EXPECT_EQ(Visible(result.err), Visible(Expand(c.Get("stderr"), shownName))) << "standard error";
    EXPECT_EQ(result.status, std::stoi(c.Get("status", "0"))) << "exit status";
}

INSTANTIATE_TEST_SUITE_P(Cases, CaseTest, ::testing::ValuesIn(CaseFiles()),
                         [](const ::testing::TestParamInfo<fs::path>& info) {
                             return CaseName(info.param);
                         });

}  // namespace

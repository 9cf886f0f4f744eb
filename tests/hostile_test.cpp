// Hostile sources, inputs and outputs against the real binary: whatever it
// is given, it ends by itself with an exact, reported outcome, never by a
// signal, and never loses output it had already accepted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/test_pass.h"

namespace fs = std::filesystem;
using duostack::testing::BinaryArgs;
using duostack::testing::Latin1ToUtf8;
using duostack::testing::RunProcess;
using duostack::testing::TProcessOptions;
using duostack::testing::TProcessResult;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif
// Cross-built and run under an emulator (qemu-user), whose own memory is what
// an address-space limit bounds.
constexpr bool kEmulated = DUOSTACK_EMULATED != 0;

// What needs a POSIX shell (its redirections and ulimit), /dev or /proc
// is left out on Windows.
#ifdef _WIN32
constexpr bool kPosix = false;
#else
constexpr bool kPosix = true;
#endif
constexpr const char* kPosixOnly = "needs a POSIX shell, /dev or /proc";

const std::string kHeader = "Executing prog.txt\r\r\n\r\r\n";
const std::string kReadError = "Error reading from stream";
const std::string kWriteError = "Error writing to stream";

// What a run that ends normally prints around the program's own output.
std::string Completed(const std::string& output) {
    return kHeader + output + "\r\r\n\r\r\nExecution complete.\r\r\n>";
}

// What an error stop prints: the output so far, the dump of the code it
// stopped in (continuing the program's unfinished line), the message.
std::string Stopped(const std::string& output, const std::string& dump,
                    const std::string& message) {
    return kHeader + output + Latin1ToUtf8(dump) + "\r\r\n" + message + "\r\r\n>";
}

// Byte strings of megabytes make useless failure messages: say where they
// first differ instead.
::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    auto around = [at](const std::string& s) {
        const size_t from = at < 20 ? 0 : at - 20;
        std::string shown;
        for (const char ch : s.substr(from, 40)) {
            const unsigned char b = static_cast<unsigned char>(ch);
            if (b >= 32 && b < 127) {
                shown += ch;
            } else {
                shown += "\\x";
                shown += "0123456789abcdef"[b >> 4];
                shown += "0123456789abcdef"[b & 15];
            }
        }
        return shown;
    };
    return ::testing::AssertionFailure()
           << "sizes " << actual.size() << " and " << expected.size() << ", first difference at "
           << at << "\n  actual:   ..." << around(actual) << "\n  expected: ..."
           << around(expected);
}

class HostileTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        _dir = fs::temp_directory_path() / ("duostack-hostile-" + std::to_string(getpid()) + "-" +
                                            info->test_suite_name() + "-" + info->name());
        fs::remove_all(_dir);
        fs::create_directories(_dir);
    }
    void TearDown() override { fs::remove_all(_dir); }

    void WriteFile(const std::string& name, const std::string& bytes) {
        std::ofstream(_dir / name, std::ios::binary) << bytes;
    }
    // Runs the binary on prog.txt holding `program`.
    TProcessResult RunProgram(const std::string& program, TProcessOptions options = {}) {
        WriteFile("prog.txt", program);
        return Run({"prog.txt"}, options);
    }
    TProcessResult Run(const std::vector<std::string>& args, TProcessOptions options = {}) {
        options.workingDir = _dir.string();
        return RunProcess(DUOSTACK_BINARY, BinaryArgs(args), options);
    }
    // Runs the binary through the shell, for redirections and limits that
    // the process runner does not offer: `setup` comes before the exec.
    TProcessResult RunShell(const std::string& setup, const std::vector<std::string>& args,
                            TProcessOptions options = {}) {
        options.workingDir = _dir.string();
        std::vector<std::string> shellArgs = {"-c", setup + " exec \"$0\" \"$@\"" + _redirect,
                                              DUOSTACK_BINARY};
        const std::vector<std::string> binaryArgs = BinaryArgs(args);
        shellArgs.insert(shellArgs.end(), binaryArgs.begin(), binaryArgs.end());
        return RunProcess("/bin/sh", shellArgs, options);
    }

    static void ExpectOutcome(const TProcessResult& r, const std::string& out,
                              const std::string& err, int status) {
        EXPECT_FALSE(r.timedOut) << "the run did not end in time";
        EXPECT_EQ(r.signal, 0) << "killed by a signal";
        EXPECT_TRUE(SameBytes(r.out, out)) << "standard output";
        EXPECT_EQ(r.err, err) << "standard error";
        EXPECT_EQ(r.status, status) << "exit status";
    }

    fs::path _dir;
    std::string _redirect;  // appended to the shell's exec line
};

// ---- Source files -------------------------------------------------------

TEST_F(HostileTest, SourceWithEveryByteValue) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    // The code keeps every byte but 0, 10 and 13.
    std::string code;
    for (const char ch : all) {
        if (ch != 0 && ch != 10 && ch != 13) code.push_back(ch);
    }
    {
        SCOPED_TRACE("bytes 0 to 255 in order");
        // Nothing before the double quote (34) acts; it has no partner.
        ExpectOutcome(RunProgram(all), Stopped("", code, "ERROR: could not find matching \""), "",
                      1);
    }
    {
        SCOPED_TRACE("every byte but the double quote, quoted");
        std::string quoted;
        for (const char ch : all) {
            if (ch != '"') quoted.push_back(ch);
        }
        std::string written;
        for (const char ch : code) {
            if (ch != '"') written.push_back(ch);
        }
        ExpectOutcome(RunProgram("\"" + quoted + "\""), Completed(Latin1ToUtf8(written)), "", 0);
    }
}

TEST_F(HostileTest, TenMegabyteSource) {
    // 10 MB of short CRLF lines, joined into one run of "i".
    std::string program = "&";
    int64_t increments = 0;
    while (program.size() < 10 * 1024 * 1024) {
        program += std::string(78, 'i') + "\r\n";
        increments += 78;
    }
    program += ":";
    ExpectOutcome(RunProgram(program), Completed(std::to_string(increments % 65536)), "", 0);
}

TEST_F(HostileTest, SourceOfOneMegabyteLine) {
    std::string text;
    for (int i = 0; i < 1024 * 1024; ++i) text.push_back(static_cast<char>('a' + i % 26));
    ExpectOutcome(RunProgram("\"" + text + "\""), Completed(text), "", 0);
}

TEST_F(HostileTest, UnreadableSourceCannotBeLoaded) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no permission bits to take away";
#else
    if (geteuid() == 0) {
        GTEST_SKIP() << "runs as root, and root reads a file whatever its permissions";
    }
    WriteFile("locked.txt", "\"secret\"");
    fs::permissions(_dir / "locked.txt", fs::perms::none);
    ExpectOutcome(Run({"locked.txt"}), "Could not load locked.txt\r\r\n>", "", 1);
    ExpectOutcome(Run({"-p", "locked.txt"}), "", "duostack: locked.txt: Permission denied\n", 1);
#endif
}

TEST_F(HostileTest, SourcesThatFailOrNeverEnd) {
    if (!kPosix) GTEST_SKIP() << kPosixOnly;
    const struct {
        std::string name;
        std::string out;
    } cases[] = {
        // Opens, but every read fails.
        {"/proc/self/mem", "Could not load /proc/self/mem\r\r\n>"},
        // Never ends: cut off at the source ceiling.
        {"/dev/zero", "ERROR: out of memory\r\r\n>"},
        {"/dev/null", "Executing /dev/null\r\r\n\r\r\n\r\r\n\r\r\nExecution complete.\r\r\n>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = Run({c.name});
        ExpectOutcome(r, c.out, "", c.name == "/dev/null" ? 0 : 1);
    }
    // In plain mode the reason, as one line.
    ExpectOutcome(Run({"-p", "/proc/self/mem"}), "",
                  "duostack: /proc/self/mem: Input/output error\n", 1);
    ExpectOutcome(Run({"-p", "/dev/zero"}), "", "duostack: ERROR: out of memory\n", 1);
}

// ---- Standard input -----------------------------------------------------

// Reads lines until the input ends, writing the first code of each (65535
// for an empty line) and a blank.
const std::string kFirstCodes = "&i[x`:\" \"x&i]";

TEST_F(HostileTest, MalformedUtf8DecodesByTheTable) {
    const struct {
        std::string input;
        std::string codes;
    } cases[] = {
        {"A\n", "65"},
        {"\xc3\xa9\n", "233"},
        {"\xe2\x82\xac\n", "8364"},
        // A continuation byte as the first: (128 - 192) * 64 + (65 - 128).
        {"\x80"
         "A\n",
         "61377"},
        // A lead byte of two, then no continuation: 3 * 64 + (65 - 128).
        {"\xc3"
         "A\n",
         "129"},
        // ... or a line feed, which is swallowed: 3 * 64 + (10 - 128).
        {"\xc3\nB\n", "74"},
        // Overlong forms decode like any other: the first is code 0, which
        // ends a line.
        {"\xc0\x80\n", "65535 65535"},
        {"\xc1\x81\n", "65"},
        // A lead byte of three cut short by a line feed: 8192 - 7552 - 8.
        {"\xe2\nxy\n", "632"},
        // A surrogate on its own.
        {"\xed\xa0\xbd\n", "55357"},
        // 65536 is kept as 0 and does not end the line; 65546 as 10.
        {"\xef\xc0\x80\n", "0"},
        {"\xef\xc0\x8a\n", "10"},
        // A byte order mark is a character.
        {"\xef\xbb\xbfx\n", "65279"},
        {"\xef\xbf\xbf\n", "65535"},
        // A lead byte of four or more takes three bytes and gives 0, ending
        // the line; the fourth byte starts the next code: 128 and 10 give
        // -4214.
        {"\xf0\x9f\x98\x80\n\n", "65535 61322"},
        {"\xff\xfe\xfd"
         "A\n",
         "65535 65"},
        // The input ends inside a sequence: no line.
        {"\xe2\x82", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        TProcessOptions options;
        options.input = c.input;
        const std::string out = c.codes.empty() ? "" : c.codes + " ";
        ExpectOutcome(RunProgram(kFirstCodes, options), kHeader + out, kReadError, 255);
    }
}

TEST_F(HostileTest, TenMegabyteInputLines) {
    // Ten megabytes of two-byte characters after a number, then a number of
    // a million nines, which wraps at 32 bits on every digit.
    std::string input = "7";
    for (size_t i = 0; i < 5 * 1024 * 1024; ++i) input += "\xc3\xa9";
    input += "\n\xc3\xa9\n" + std::string(1024 * 1024, '9') + "\n";
    uint32_t nines = 0;
    for (size_t i = 0; i < 1024 * 1024; ++i) nines = nines * 10 + 9;
    TProcessOptions options;
    options.input = input;
    ExpectOutcome(RunProgram("':\" \"`:\" \"':", options),
                  Completed("7 233 " + std::to_string(nines & 255)), "", 0);
}

TEST_F(HostileTest, InputThatCannotBeRead) {
    if (!kPosix) GTEST_SKIP() << kPosixOnly;
    {
        SCOPED_TRACE("standard input closed");
        TProcessOptions options;
        options.closeInput = true;
        ExpectOutcome(RunProgram("\"ask\"'", options), kHeader + "ask", kReadError, 255);
    }
    {
        SCOPED_TRACE("standard input a directory");
        WriteFile("prog.txt", "\"ask\"'");
        _redirect = " < /";
        ExpectOutcome(RunShell("", {"prog.txt"}), kHeader + "ask", kReadError, 255);
    }
}

// ---- Standard output ----------------------------------------------------

TEST_F(HostileTest, OutputClosedEarly) {
    std::string megabyte;
    for (int i = 0; i < 1024 * 1024; ++i) megabyte.push_back(static_cast<char>('a' + i % 26));
    const struct {
        std::string program;
        std::string written;  // what the program writes, repeated
    } cases[] = {
        {"&i[:]", "1"},
        {"&" + std::string(65, 'i') + "[;]", "A"},
        {"&i[\"abc\"]", "abc"},
        // Finite, but more than a pipe holds.
        {"\"" + megabyte + "\"", megabyte},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program.substr(0, 20));
        TProcessOptions options;
        options.readLimit = 100;
        options.timeoutSeconds = 20;
        std::string expected = kHeader;
        while (expected.size() < options.readLimit) expected += c.written;
        ExpectOutcome(RunProgram(c.program, options), expected.substr(0, options.readLimit),
                      kWriteError, 255);
    }
}

TEST_F(HostileTest, OutputThatRefusesWrites) {
    if (!kPosix) GTEST_SKIP() << kPosixOnly;
    {
        SCOPED_TRACE("a device that is always full");
        WriteFile("prog.txt", "\"x\"");
        _redirect = " > /dev/full";
        ExpectOutcome(RunShell("", {"prog.txt"}), "", kWriteError, 255);
    }
    {
        SCOPED_TRACE("a file that reaches its size limit");
        std::string text;
        for (int i = 0; i < 100000; ++i) text.push_back(static_cast<char>('a' + i % 26));
        WriteFile("prog.txt", "\"" + text + "\"");
        _redirect = " > out.txt";
        ExpectOutcome(RunShell("ulimit -f 1 &&", {"prog.txt"}), "", kWriteError, 255);
        // What the file took is the start of the output, cut at the limit.
        std::ifstream in(_dir / "out.txt", std::ios::binary);
        const std::string written((std::istreambuf_iterator<char>(in)), {});
        EXPECT_FALSE(written.empty());
        EXPECT_LT(written.size(), text.size());
        EXPECT_TRUE(SameBytes(written, Completed(text).substr(0, written.size())));
    }
    {
        // The console's stop is its text alone; where our messages are lines
        // (--plain, --check), it is one of them.
        SCOPED_TRACE("plain and --check");
        WriteFile("prog.txt", "\"x\"");
        WriteFile("open.txt", "\"x\"[");
        _redirect = " > /dev/full";
        const std::string line = "duostack: " + kWriteError + "\n";
        ExpectOutcome(RunShell("", {"-p", "prog.txt"}), "", line, 255);
        ExpectOutcome(RunShell("", {"--check", "open.txt"}), "", line, 255);
        // The refused output shows only when it is flushed, after the stop:
        // the stop's line, then the stream's.
        ExpectOutcome(RunShell("", {"-p", "open.txt"}), "",
                      "duostack: open.txt:1:4: ERROR: could not find matching ]\n" + line, 255);
        ExpectOutcome(RunShell("", {"-p", "--help"}), "", line, 255);
        ExpectOutcome(RunShell("", {"--help"}), "", kWriteError, 255);
    }
}

// ---- Runaway programs ---------------------------------------------------

TEST_F(HostileTest, UnboundedMacroRecursionStops) {
    ExpectOutcome(RunProgram("\"deep\"{aa}a"),
                  Stopped("deep", "a", "ERROR: macro nesting too deep"), "", 1);
}

TEST_F(HostileTest, StackOfTensOfMillionsGrownThenEmptied) {
    // A counter of 20480 kept at the bottom while each round pushes (then
    // drops) 1000 cells: 20,480,000 cells, plus the counter. The count is
    // written modulo 65536.
    const std::string counter = "iiiii,,,,,,,,,,,,";
    const std::string program = "&" + counter + "[$" + std::string(1000, '&') + "sd]n:x\" \"" +
                                counter + "[$" + std::string(1000, 'x') + "sd]n:";
    ExpectOutcome(RunProgram(program), Completed(std::to_string(20480001 % 65536) + " 1"), "", 0);
}

TEST_F(HostileTest, DeepFiniteRecursionCompletes) {
    // "a" and "b" call each other while the top counts down from 224² =
    // 50176: about 100,000 levels deep, then all the way back.
    ExpectOutcome(RunProgram("{ad?b}{ba\"<\"}&iiiiiii,,,,,qa\"|\":"),
                  Completed(std::string(50175, '<') + "|0"), "", 0);
}

// ---- The debug adapter's input --------------------------------------------

std::string Framed(const std::string& body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Whether this build serves --dap at all.
bool HasAdapter() {
    return RunProcess(DUOSTACK_BINARY, {"--dap"}, TProcessOptions{}).status == 0;
}

// Bytes that never make a message end the session at once with a reason,
// whatever memory the adapter has; a length too large is said to be so.
TEST_F(HostileTest, AdapterInputThatNeverMakesAMessage) {
    if (!kPosix) GTEST_SKIP() << kPosixOnly;
    if (!HasAdapter()) GTEST_SKIP() << "this build has no debug adapter";
    const std::string tooLong = "duostack: --dap: a message header longer than 8192 bytes\n";
    {
        SCOPED_TRACE("300 MB of zeros in 300 MB of address space");
        const std::string limit = kSanitized ? "" : "ulimit -v 300000 &&";
        const auto r = RunShell(limit + " head -c 300000000 /dev/zero |", {"--dap"});
        ExpectOutcome(r, "", tooLong, 1);
    }
    {
        SCOPED_TRACE("a header's end that never comes, 12 MB of it");
        std::string bytes;
        while (bytes.size() < 12'000'000) bytes += "\r\n\r";
        TProcessOptions options;
        options.input = bytes;
        options.timeoutSeconds = 5;
        ExpectOutcome(Run({"--dap"}, options), "", tooLong, 1);
    }
}

// A header that cannot be followed, or a message that is no request, costs
// that message alone: the client and standard error are told, and the
// requests after it are answered, bare LF headers among them.
TEST_F(HostileTest, AdapterGoesOnAfterABrokenMessage) {
    if (!HasAdapter()) GTEST_SKIP() << "this build has no debug adapter";
    const std::pair<std::string, std::string> broken[] = {
        {"Content-Length: 99999999999999999999\r\n\r\n",
         "a message of 99999999999999999999 bytes, more than the 16777216 a message may have was "
         "skipped"},
        {"Content-Length: 2147483647\r\n\r\n{}",
         "a message of 2147483647 bytes, more than the 16777216 a message may have was skipped"},
        {"Content-Length: -5\r\n\r\n{}",
         "a message header whose Content-Length '-5' is not a length (a number of bytes from 0) "
         "was skipped"},
        {"Content-Length: five\n\n{}",
         "a message header whose Content-Length 'five' is not a length (a number of bytes from 0) "
         "was skipped"},
        {"Content-Type: json\r\n\r\n{}", "a message header without Content-Length was skipped"},
        {Framed("[1,2]"), "a message that is not a JSON object was ignored"},
        {Framed("{\"seq\":"), "a message that is not JSON was ignored"},
    };
    const std::string threads = R"({"seq":1,"type":"request","command":"threads"})";
    const std::string requests = "Content-Length: " + std::to_string(threads.size()) + "\n\n" +
                                 threads +
                                 Framed(R"({"seq":2,"type":"request","command":"disconnect"})");
    for (const auto& [message, reason] : broken) {
        SCOPED_TRACE(message);
        TProcessOptions options;
        options.input = message + requests;
        options.timeoutSeconds = 10;
        const auto r = Run({"--dap"}, options);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "duostack: --dap: " + reason + "\n");
        EXPECT_NE(r.out.find("\"output\":\"duostack: " + reason + "\\n\""), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(R"("command":"threads","request_seq":1)"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(R"("command":"disconnect","request_seq":2)"), std::string::npos)
            << r.out;
    }
}

// A launch that names the adapter's own input as the program is refused,
// and the session goes on to its disconnect.
TEST_F(HostileTest, AdapterRefusesItsOwnInputAsTheProgram) {
    if (!kPosix) GTEST_SKIP() << kPosixOnly;
    if (!HasAdapter()) GTEST_SKIP() << "this build has no debug adapter";
    for (const char* path : {"/dev/stdin", "/proc/self/fd/0"}) {
        SCOPED_TRACE(path);
        TProcessOptions options;
        options.input =
            Framed(R"({"seq":1,"type":"request","command":"initialize","arguments":{}})") +
            Framed(std::string(R"({"seq":2,"type":"request","command":"launch","arguments":{"program":")") +
                   path + R"("}})") +
            Framed(R"({"seq":3,"type":"request","command":"disconnect"})");
        options.timeoutSeconds = 10;
        const auto r = Run({"--dap"}, options);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(R"("message":"the program cannot be read from standard input")"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find(R"("command":"disconnect","request_seq":3,"seq")"), std::string::npos)
            << r.out;
    }
}

// ---- Error stops after output without a line end -------------------------

TEST_F(HostileTest, ErrorStopsKeepEarlierOutputWhole) {
    // More than the console's buffer and a pipe's, with no line end.
    std::string text;
    for (int i = 0; i < 200 * 1024; ++i) text.push_back(static_cast<char>('A' + i % 26));
    const std::string before = "\"" + text + "\"";
    const struct {
        std::string code;
        std::string dump;  // "" for the whole program
        std::string message;
    } cases[] = {
        {"&[", "", "ERROR: could not find matching ]"},
        {"&i]", "", "ERROR: could not find matching ["},
        {"&i(", "", "ERROR: could not find matching )"},
        {"&)", "", "ERROR: could not find matching ("},
        {"{ab", "", "ERROR: could not find matching }"},
        {"\"ab", "", "ERROR: could not find matching \""},
        {"&&/", "", "ERROR: division by zero"},
        {"&&%", "", "ERROR: division by zero"},
        {"{aa}a", "a", "ERROR: macro nesting too deep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string program = before + c.code;
        ExpectOutcome(RunProgram(program),
                      Stopped(text, c.dump.empty() ? program : c.dump, c.message), "", 1);
    }
    {
        SCOPED_TRACE("input ended");
        ExpectOutcome(RunProgram(before + "'"), kHeader + text, kReadError, 255);
    }
}

// Memory that runs out below the machine's own limit (an address-space
// limit here) is the out-of-memory stop, after the output so far. The
// sanitizers reserve far more address space than any such limit allows.
TEST_F(HostileTest, OutOfMemoryStopsKeepEarlierOutput) {
    if (!kPosix) GTEST_SKIP() << kPosixOnly;
    if (kSanitized) GTEST_SKIP() << "an address-space limit cannot run under AddressSanitizer";
    if (kEmulated) GTEST_SKIP() << "an address-space limit bounds the emulator, not the binary";
    const std::string limit = "ulimit -v 60000 &&";
    {
        SCOPED_TRACE("a stack that grows without end");
        const std::string program = "\"x\"&i[" + std::string(31, '&') + "i]";
        WriteFile("prog.txt", program);
        ExpectOutcome(RunShell(limit, {"prog.txt"}), Stopped("x", program, "ERROR: out of memory"),
                      "", 1);
        // In plain mode one line; which push meets the limit varies.
        const auto r = RunShell(limit, {"-p", "prog.txt"});
        EXPECT_EQ(r.out, "x");
        EXPECT_TRUE(r.err.starts_with("duostack: prog.txt:1:")) << r.err;
        EXPECT_TRUE(r.err.ends_with(": ERROR: out of memory\n")) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.status, 1);
    }
    {
        // Near the limit the store may not double; it must still fill up and
        // stop, not move every cell on each push at its bottom.
        SCOPED_TRACE("a stack that grows at its bottom");
        const std::string program = "\"x\"&i[&i$]";
        WriteFile("prog.txt", program);
        ExpectOutcome(RunShell(limit, {"prog.txt"}), Stopped("x", program, "ERROR: out of memory"),
                      "", 1);
    }
    {
        SCOPED_TRACE("an input line longer than memory holds");
        WriteFile("prog.txt", "\"x\"`");
        TProcessOptions options;
        options.input = std::string(32 * 1024 * 1024, 'y') + "\n";
        ExpectOutcome(RunShell(limit, {"prog.txt"}, options),
                      Stopped("x", "\"x\"`", "ERROR: out of memory"), "", 1);
    }
    {
        SCOPED_TRACE("a source that never ends");
        ExpectOutcome(RunShell(limit, {"/dev/zero"}), "ERROR: out of memory\r\r\n>", "", 1);
        ExpectOutcome(RunShell(limit, {"-p", "/dev/zero"}), "", "duostack: ERROR: out of memory\n",
                      1);
    }
}

// However little address space the process gets, it never aborts: below
// what the binary's own image needs the kernel ends the exec with SIGSEGV,
// below what the system's loader needs it cannot start (status 127, the
// loader's own message); above that, running out of memory anywhere, before the
// program or in it, is the "out of memory" stop with status 1, until there
// is room enough to run it. The sweep goes from below the loader's need to
// well above the program's, in every front end that starts the same way.
TEST_F(HostileTest, NoAbortAtAnyAddressSpaceLimit) {
    if (!kPosix) GTEST_SKIP() << kPosixOnly;
    if (kSanitized) GTEST_SKIP() << "an address-space limit cannot run under AddressSanitizer";
    if (kEmulated) GTEST_SKIP() << "an address-space limit bounds the emulator, not the binary";
    struct TCase {
        std::vector<std::string> args;
        std::string input;
        std::string out;  // with room enough
        // The prompt reports a line that ran out on its console and goes on.
        bool reportsOnItsConsole = false;
    };
    const std::vector<TCase> cases = {
        {{"-p", "-e", "&iii:"}, "", "3"},
        {{"-p", "-e", "&i[&i]"}, "", ""},  // out of memory at every limit
        {{"-i", "-p"}, "&iii:\n", "3", true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 2 ? c.args[2] : ""));
        bool loaded = false, ran = false, stopped = false;
        for (int kib = 2048; kib <= 40960; kib += 128) {
            TProcessOptions options;
            options.input = c.input;
            const auto r = RunShell("ulimit -v " + std::to_string(kib) + " &&", c.args, options);
            SCOPED_TRACE("ulimit -v " + std::to_string(kib) + ": " + r.err);
            ASSERT_FALSE(r.timedOut);
            // Below what mapping the executable itself takes, the kernel kills
            // it in execve, before the loader or any of our code runs, with
            // nothing said; only below every limit at which it got further.
            if (r.signal == SIGSEGV && !loaded && r.out.empty() && r.err.empty() && !ran && !stopped) continue;
            ASSERT_EQ(r.signal, 0);
            loaded = true;
            if (r.status == 127) {
                // The loader could not map the program or its libraries.
                EXPECT_FALSE(r.err.starts_with("duostack:"));
                EXPECT_FALSE(ran || stopped) << "the loader failed above a limit that ran";
            } else if (r.status == 1) {
                EXPECT_TRUE(r.err.starts_with("duostack: ")) << r.err;
                EXPECT_TRUE(r.err.ends_with("ERROR: out of memory\n")) << r.err;
                stopped = true;
            } else if (c.reportsOnItsConsole && r.out.starts_with("ERROR: out of memory\n")) {
                EXPECT_EQ(r.status, 0);
                stopped = true;
            } else {
                ASSERT_EQ(r.status, 0);
                EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
                ran = true;
            }
        }
        EXPECT_TRUE(stopped) << "no limit met memory running out";
        EXPECT_EQ(ran, !c.out.empty()) << "no limit left room for the program";
    }
}

}  // namespace

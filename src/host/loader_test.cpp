#include "host/loader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace duostack {
namespace {

namespace fs = std::filesystem;

TEST(ScriptLineTest, OnlyALeadingHashBangLineIsSkipped) {
    const std::pair<std::string, size_t> cases[] = {
        {"#!/usr/bin/env duostack\n&i:", 24},
        {"#!/usr/bin/env -S duostack -p\r\n&i:\n", 31},
        {"#!\n", 3},
        // A file that is only the line, without its line feed.
        {"#!duostack", 10},
        {"#!", 2},
        {"", 0},
        {"#", 0},
        {"#&\n", 0},
        {" #!x\n", 0},
        {"\n#!x\n", 0},
        {"!#x\n", 0},
    };
    for (const auto& [raw, length] : cases) {
        EXPECT_EQ(ScriptLineLength(raw), length) << raw;
    }
}

TEST(SourceTextTest, LocatesCodePositionsByLineAndColumn) {
    TSourceText text;
    text.raw = "ab\r\n\ncd\r e\n";
    // Code: a b c d, blank, e at positions 0..5; "e" stands after a dropped 13.
    const auto where = text.Locate({0, 1, 2, 3, 5, 9});
    ASSERT_EQ(where.size(), 6u);
    EXPECT_EQ(where[0].line, 1);
    EXPECT_EQ(where[0].column, 1);
    EXPECT_EQ(where[1].column, 2);
    EXPECT_EQ(where[2].line, 3);
    EXPECT_EQ(where[2].column, 1);
    EXPECT_EQ(where[4].line, 3);
    EXPECT_EQ(where[4].column, 5);
    EXPECT_EQ(where[5].line, 0) << "a position past the code has no location";
}

TEST(SourceTextTest, ScriptLineKeepsTheFilesLineNumbers) {
    TSourceText text;
    text.raw = "#!/usr/bin/env duostack\n&[\n  ]";
    text.codeFrom = ScriptLineLength(text.raw);
    // Blanks are code too: the "]" is position 4.
    const auto where = text.Locate({0, 1, 4});
    ASSERT_EQ(where.size(), 3u);
    EXPECT_EQ(where[0].line, 2);
    EXPECT_EQ(where[0].column, 1);
    EXPECT_EQ(where[1].line, 2);
    EXPECT_EQ(where[1].column, 2);
    EXPECT_EQ(where[2].line, 3);
    EXPECT_EQ(where[2].column, 3);
}

TEST(SourceTextTest, PlacesBackToPositionsAndLines) {
    TSourceText text;
    text.raw = "#!x\nab\r\n\ncd\r e";
    text.codeFrom = ScriptLineLength(text.raw);
    // Code: a b c d blank e at 0..5, on lines 2 and 4.
    const std::pair<TSourceText::TLocation, int64_t> places[] = {
        {{2, 1}, 0}, {{2, 2}, 1}, {{4, 1}, 2}, {{4, 4}, 4}, {{4, 5}, 5},
        // The "#!" line, a dropped 13, an empty line, past a line's end or the last.
        {{1, 1}, -1}, {{2, 3}, -1}, {{4, 3}, -1}, {{3, 1}, -1}, {{2, 9}, -1}, {{5, 1}, -1},
        {{0, 0}, -1},
    };
    for (const auto& [at, position] : places) {
        EXPECT_EQ(text.PositionAt(at), position) << at.line << ":" << at.column;
        if (position >= 0) {
            const auto back = text.Locate({position})[0];
            EXPECT_EQ(back.line, at.line);
            EXPECT_EQ(back.column, at.column);
        }
    }
    const auto line = [&](int64_t number) {
        const TSourceText::TLine l = text.Line(number);
        return std::make_pair(text.raw.substr(l.begin, l.end - l.begin), l.firstPosition);
    };
    EXPECT_EQ(line(1), std::make_pair(std::string("#!x"), int64_t{0}));
    EXPECT_EQ(line(2), std::make_pair(std::string("ab\r"), int64_t{0}));
    EXPECT_EQ(line(3), std::make_pair(std::string(), int64_t{2}));
    EXPECT_EQ(line(4), std::make_pair(std::string("cd\r e"), int64_t{2}));
    EXPECT_EQ(line(5), std::make_pair(std::string(), int64_t{6}));
}

// Runs each test in a directory of its own, as the working directory, with
// a second directory standing for the executable's.
class ReadSourceFileLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        _root = fs::path(::testing::TempDir()) / ("duostack-lookup-" + test);
        fs::remove_all(_root);
        fs::create_directories(_root / "start" / "sub");
        fs::create_directories(_root / "beside" / "sub");
        _saved = fs::current_path();
        fs::current_path(_root / "start");
        _beside = Utf8((_root / "beside").u8string());
    }
    void TearDown() override {
        fs::current_path(_saved);
        fs::remove_all(_root);
    }
    void Write(const fs::path& relative, const std::string& bytes) {
        std::ofstream(_root / relative, std::ios::binary) << bytes;
    }
    static std::string Utf8(const std::u8string& text) { return std::string(text.begin(), text.end()); }

    fs::path _root;
    fs::path _saved;
    std::string _beside;
};

TEST_F(ReadSourceFileLookupTest, BareNamesBesideTheExecutableFirstOthersAsGiven) {
    Write("start/p.txt", "start");
    Write("beside/p.txt", "beside");
    Write("start/only-start.txt", "start");
    Write("start/sub/q.txt", "start");
    Write("beside/sub/q.txt", "beside");
    const struct {
        std::string name;
        std::string beside;
        std::string from;
    } cases[] = {
        {"p.txt", _beside, "beside"},
        {"only-start.txt", _beside, "start"},
        {"p.txt", "", "start"},
        // A "/" in the name: where it points, never beside the executable.
        {"./p.txt", _beside, "start"},
        {"sub/q.txt", _beside, "start"},
        {Utf8((_root / "beside" / "p.txt").u8string()), _beside, "beside"},
#ifdef _WIN32
        // So is a "\\" or a drive letter there.
        {".\\p.txt", _beside, "start"},
        {"sub\\q.txt", _beside, "start"},
        {Utf8(_root.u8string()).substr(0, 2) + "p.txt", _beside, "start"},
#endif
    };
    for (const auto& c : cases) {
        TSourceText text;
        const TOpened opened = ReadSourceFile(c.name, c.beside, text);
        EXPECT_EQ(opened.result, TOpenResult::Ok) << c.name;
        EXPECT_EQ(text.raw, c.from) << c.name;
        EXPECT_EQ(text.name, c.name);
    }
}

TEST_F(ReadSourceFileLookupTest, FailuresTellWhy) {
    Write("beside/there.txt", "beside");
    Write("start/file.txt", "x");
    const std::pair<std::string, int> cases[] = {
        {"nosuch.txt", ENOENT},
        {"", ENOENT},
        // Beside the executable only: a name with a "/" is not looked up there.
        {"./there.txt", ENOENT},
        {"sub", EISDIR},
        {".", EISDIR},
        {"/", EISDIR},
        {"file.txt/x", ENOTDIR},
    };
    for (const auto& [name, error] : cases) {
        TSourceText text;
        const TOpened opened = ReadSourceFile(name, _beside, text);
        EXPECT_EQ(opened.result, TOpenResult::NotFound) << name;
        EXPECT_EQ(opened.error, error) << name << ": " << std::strerror(opened.error);
    }
#ifndef _WIN32
    // Opens, but no read succeeds.
    TSourceText text;
    const TOpened opened = ReadSourceFile("/proc/self/mem", "", text);
    EXPECT_EQ(opened.result, TOpenResult::ReadFailed);
    EXPECT_EQ(opened.error, EIO);
#endif
}

// A name is UTF-8 whatever the system's own code page.
TEST_F(ReadSourceFileLookupTest, NamesAreUtf8) {
    const std::u8string name = u8"\u00e9t\u00e9 \u65e5\u672c.txt";
    std::ofstream(_root / "start" / fs::path(name), std::ios::binary) << "summer";
    std::ofstream(_root / "beside" / fs::path(name), std::ios::binary) << "beside";
    for (const std::string& given :
         {Utf8(name), Utf8((_root / "start" / fs::path(name)).u8string())}) {
        TSourceText text;
        EXPECT_EQ(ReadSourceFile(given, "", text).result, TOpenResult::Ok) << given;
        EXPECT_EQ(text.raw, "summer") << given;
    }
    TSourceText text;
    EXPECT_EQ(ReadSourceFile(Utf8(name), _beside, text).result, TOpenResult::Ok);
    EXPECT_EQ(text.raw, "beside");
}

// A source is read whole before it is loaded, so one that never ends (a
// device, a pipe that keeps flowing) must be cut off, not read until memory
// runs out.
TEST(ReadSourceFileTest, SourcesPastTheCeilingAreTooLarge) {
    const std::string path = ::testing::TempDir() + "duostack-ceiling.txt";
    std::ofstream(path, std::ios::binary) << std::string(100000, 'i');
    const struct {
        std::string name;
        size_t maxBytes;
        TOpenResult expected;
    } cases[] = {
        {path, 0, TOpenResult::Ok},
        {path, 100000, TOpenResult::Ok},
        {path, 99999, TOpenResult::TooLarge},
#ifdef _WIN32
        {"NUL", 1, TOpenResult::Ok},
#else
        {"/dev/zero", 1 << 20, TOpenResult::TooLarge},
        {"/dev/null", 1, TOpenResult::Ok},
#endif
    };
    for (const auto& c : cases) {
        TSourceText text;
        EXPECT_EQ(ReadSourceFile(c.name, "", text, c.maxBytes).result, c.expected)
            << c.name << " " << c.maxBytes;
        if (c.expected == TOpenResult::TooLarge) {
            EXPECT_TRUE(text.raw.empty());
        }
    }
    std::remove(path.c_str());
}

}  // namespace
}  // namespace duostack

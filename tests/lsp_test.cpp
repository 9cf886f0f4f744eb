// `duostack --lsp` over its standard input and output, as an editor starts
// it: whole sessions, the exit statuses the protocol asks for, and streams
// that break.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/framing.h"
#include "support/process.h"

namespace {

using duostack::FrameMessage;
using duostack::TMessageReader;
using duostack::testing::RunProcess;
using duostack::testing::TProcessOptions;
using duostack::testing::TProcessResult;
using nlohmann::json;

// Both the didOpen notification and the later requests name the document by this one string. No
// test creates a file at that path; the text travels inside didOpen.
constexpr const char* kUri = "file:///tmp/session.ds";

std::string Message(const json& message) { return FrameMessage(message.dump()); }

// The id is what a test uses to find the reply again. Initialize() takes 1, so callers number
// their own requests from 2.
std::string Request(int id, const std::string& method, const json& params) {
    return Message({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
}

// Without an id the message is a JSON-RPC notification, which gets no response, so it adds nothing
// to the reply counts the tests expect.
std::string Notification(const std::string& method, const json& params) {
    return Message({{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

std::string Initialize() {
    return Request(1, "initialize", {{"capabilities", json::object()}}) +
           Notification("initialized", json::object());
}

// What the server wrote, cut into messages; every byte must belong to one.
std::vector<json> Messages(const std::string& out) {
    // Uses the same reader class on the server's output. A body that is not JSON makes json::parse
    // throw, which fails the test.
    TMessageReader reader;
    reader.Add(out);
    std::vector<json> messages;
    size_t length = 0;
    while (auto body = reader.Next()) {
        // Framing the body again gives the size it should have had on the wire. The sum equals the
        // output size only if the server frames exactly as FrameMessage does and leaves no stray
        // or unfinished bytes.
        length += FrameMessage(*body).size();
        messages.push_back(json::parse(*body));
    }
    EXPECT_FALSE(reader.Failed());
    EXPECT_EQ(length, out.size()) << "bytes that make no message";
    return messages;
}

// The whole input is fixed before the server starts, so no test waits for one reply before sending
// the next message. The time limit turns a hang into timedOut, which callers check before anything
// else.
TProcessResult Serve(const std::string& input) {
    TProcessOptions options;
    options.input = input;
    options.timeoutSeconds = 20;
    return RunProcess(DUOSTACK_BINARY, {"--lsp"}, options);
}

json Position(int line, int character) {
    return {{"textDocument", {{"uri", kUri}}},
            {"position", {{"line", line}, {"character", character}}}};
}

TEST(LspStdioTest, ASessionAnswersEveryRequestAndExitsWithStatusZero) {
    // In the text {a&i:}a[ the columns count from 0: the definition of a starts at 1, its use is
    // at 6 and the unclosed [ is at 7. Hover and definition both ask about column 6.
    const std::string input =
        Initialize() +
        Notification("textDocument/didOpen",
                     {{"textDocument", {{"uri", kUri}, {"languageId", "duostack"}, {"version", 1},
                                        {"text", "{a&i:}a[\n"}}}}) +
        Request(2, "textDocument/hover", Position(0, 6)) +
        Request(3, "textDocument/definition", Position(0, 6)) +
        Request(4, "textDocument/documentSymbol", {{"textDocument", {{"uri", kUri}}}}) +
        Request(5, "textDocument/semanticTokens/full", {{"textDocument", {{"uri", kUri}}}}) +
        Request(6, "shutdown", nullptr) + Notification("exit", nullptr);
    const TProcessResult result = Serve(input);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0) << result.err;
    // Replies are filed by id, so their order among the notifications does not matter. For
    // diagnostics the last published set wins.
    std::map<int, json> responses;
    json diagnostics;
    for (const json& message : Messages(result.out)) {
        if (message.contains("id")) responses[message["id"].get<int>()] = message;
        if (message.value("method", "") == "textDocument/publishDiagnostics") {
            diagnostics = message["params"];
        }
    }
    ASSERT_EQ(responses.size(), 6u);
    // This must come before the lookups below: operator[] on a non-const json object adds a
    // missing key as null, so the null check on the shutdown reply alone would also pass if it had
    // no result.
    for (const auto& [id, response] : responses) EXPECT_TRUE(response.contains("result")) << id;
    EXPECT_EQ(responses[1]["result"]["serverInfo"]["name"], "duostack");
    EXPECT_NE(responses[2]["result"]["contents"]["value"].get<std::string>().find("&i:"),
              std::string::npos);
    EXPECT_EQ(responses[3]["result"][0]["range"]["start"], json::parse(R"({"line":0,"character":1})"));
    EXPECT_EQ(responses[4]["result"][0]["name"], "a");
    EXPECT_FALSE(responses[5]["result"]["data"].empty());
    EXPECT_EQ(responses[6]["result"], nullptr);
    // Also stops the test when no diagnostics arrived, since the value is then still null and has
    // size 0; the indexing below needs one entry.
    ASSERT_EQ(diagnostics["diagnostics"].size(), 1u);
    EXPECT_EQ(diagnostics["diagnostics"][0]["message"], "unmatched [");
    EXPECT_EQ(diagnostics["diagnostics"][0]["range"]["start"], json::parse(R"({"line":0,"character":7})"));
}

// Status 0 only after a shutdown, whether the session ends by exit or by
// the client closing its end; and nothing after exit is read.
TEST(LspStdioTest, TheExitStatusSaysWhetherTheServerWasShutDown) {
    struct TCase {
        std::string input;
        int status;
    };
    const std::string shutdown = Request(2, "shutdown", nullptr);
    const std::string exit = Notification("exit", nullptr);
    // The fifth case puts exit first, so the initialize after it cannot change the status. The
    // last puts a malformed header after exit, and the status stays 0.
    const TCase cases[] = {
        {Initialize() + shutdown + exit, 0},
        {Initialize() + exit, 1},
        {Initialize() + shutdown, 0},
        {Initialize(), 1},
        {exit + Initialize(), 1},
        {Initialize() + shutdown + exit + "Content-Length: x\r\n\r\n", 0},
    };
    for (const TCase& c : cases) {
        const TProcessResult result = Serve(c.input);
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, c.status) << c.input;
    }
}

// A body that is no JSON, or no request, is answered and the session goes
// on; so is a header that cannot be followed, answered once with why; one
// that never ends ends the session with status 1.
TEST(LspStdioTest, BrokenMessagesAreAnsweredNeverCrashOrHang) {
    {
        // Both bad bodies carry a correct length, so the stream stays in step. Four replies are
        // due: to initialize, a parse error with a null id, an invalid request error, and to
        // shutdown.
        const TProcessResult result =
            Serve(Initialize() + FrameMessage("{\"oops\"") + FrameMessage("[]") +
                  Request(2, "shutdown", nullptr) + Notification("exit", nullptr));
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 0);
        const std::vector<json> messages = Messages(result.out);
        ASSERT_EQ(messages.size(), 4u);
        EXPECT_EQ(messages[1]["error"]["code"], -32700);
        EXPECT_EQ(messages[1]["id"], nullptr);
        EXPECT_EQ(messages[2]["error"]["code"], -32600);
        EXPECT_EQ(messages[3]["id"], 2);
    }
    // Each header is paired with a fragment that must appear both in the error reply and on
    // standard error. The last one has no line end at all and runs 10 bytes past the reader's
    // limit.
    const std::pair<std::string, std::string> headers[] = {
        {"Content-Length: -5\r\n\r\n", "'-5'"},
        {"Content-Length: 99999999999\r\n\r\n", "99999999999"},
        {"Content-Length: 2147483647\r\n\r\n", "2147483647"},
        {"Content-Type: json\r\n\r\n{}", "without Content-Length"},
        {std::string(TMessageReader::kMaxHeader + 10, 'x'), "longer than"},
    };
    // Here the input stops after the header. No shutdown was sent, so status 1 is due even for
    // headers the server can recover from.
    for (const auto& [header, named] : headers) {
        const TProcessResult result = Serve(Initialize() + header);
        ASSERT_FALSE(result.timedOut) << header;
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.status, 1) << header;
        const std::vector<json> messages = Messages(result.out);
        // One reply to initialize and a single error. The {} left behind by the header without a
        // length must not raise a second one.
        ASSERT_EQ(messages.size(), 2u) << header;
        EXPECT_EQ(messages[1]["error"]["code"], -32700);
        EXPECT_NE(messages[1]["error"]["message"].get<std::string>().find(named), std::string::npos)
            << messages[1];
        EXPECT_NE(result.err.find(named), std::string::npos) << result.err;
    }
    // What follows a broken header is still read, unless the header never ends.
    for (const auto& [header, named] : headers) {
        // True only for the run of x characters. There the shutdown behind it goes unanswered,
        // giving two messages and status 1; the others give three messages and status 0.
        const bool endless = header.size() > TMessageReader::kMaxHeader;
        const TProcessResult result = Serve(Initialize() + header + Request(2, "shutdown", nullptr) +
                                            Notification("exit", nullptr));
        ASSERT_FALSE(result.timedOut) << header;
        EXPECT_EQ(result.status, endless ? 1 : 0) << header;
        const std::vector<json> messages = Messages(result.out);
        ASSERT_EQ(messages.size(), endless ? 2u : 3u) << header;
        EXPECT_EQ(messages[1]["error"]["code"], -32700) << header;
        if (!endless) {
            EXPECT_EQ(messages[2]["id"], 2) << header;
        }
    }
}

}  // namespace

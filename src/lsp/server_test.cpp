/*
 * Checks the language server end to end by feeding it JSON-RPC bodies in memory and reading back
 * what it sends. The tests go through a small client that numbers requests, picks out their
 * responses and keeps the other messages in one list, where published diagnostics are looked up.
 * This works only because the server has sent its answers by the time Receive returns, so nothing
 * here waits. A test initializes the client first, then opens a document, then asks about it; a
 * request made before that handshake is expected to fail. Expected positions count from 0, as the
 * protocol does, and in UTF-16 units unless UTF-8 was agreed.
 */
#include "lsp/server.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "engine/check.h"
#include "engine/commands.h"
#include "engine/source.h"
#include "host/loader.h"

namespace duostack {
namespace {

using nlohmann::json;

// The raw JSON bodies in the later tests spell this same URI out, so a change here must be made
// there too.
constexpr const char* kUri = "file:///tmp/p.ds";

// A server driven in memory, with what it sent kept.
class TClient {
public:
    // The callback holds `this`, so a client has to stay where it was built: a copy or a move
    // would leave the server writing into the old object's list.
    TClient() : _server([this](const json& message) { sent.push_back(message); }) {}

    // Sends a request and answers its response; every other message stays
    // in `sent`.
    json Call(const std::string& method, const json& params) {
        const int id = ++_id;
        // The id is taken before the message goes out and rises by one per call, so a response
        // still lying in `sent` from an earlier call is not taken for this one.
        _server.Receive(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}
                            .dump());
        // The check for "id" must come before the lookup: on a non-const json, operator[] would
        // add a null "id" to each notification it passed. The response is copied out before erase,
        // which invalidates the iterator.
        for (auto at = sent.begin(); at != sent.end(); ++at) {
            if (at->contains("id") && (*at)["id"] == id) {
                const json response = *at;
                sent.erase(at);
                return response;
            }
        }
        // ASSERT macros return void and cannot be used in a function with a result, so the failure
        // is recorded here and a null goes back to the caller.
        ADD_FAILURE() << "no response to " << method;
        return json();
    }
    void Notify(const std::string& method, const json& params) {
        _server.Receive(json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump());
    }
    void Initialize(const json& capabilities = json::object()) {
        const json response = Call("initialize", {{"capabilities", capabilities}});
        // A failed ASSERT leaves this function only; the calling test runs on, with
        // `capabilitiesAnswered` still null.
        ASSERT_TRUE(response.contains("result")) << response;
        capabilitiesAnswered = response["result"]["capabilities"];
        Notify("initialized", json::object());
    }
    void Open(const std::string& text, const std::string& uri = kUri) {
        // The version is 1 each time. Tests also open the same URI again without closing it, to
        // put a new text in place of the old.
        Notify("textDocument/didOpen",
               {{"textDocument", {{"uri", uri}, {"languageId", "duostack"}, {"version", 1},
                                  {"text", text}}}});
    }
    // The diagnostics last published for kUri.
    json Diagnostics() const {
        // The search runs from the newest message back, because `sent` keeps the earlier
        // publications too. Responses have no "method", so value() supplies an empty one for them,
        // and the test on the method guards the lookup of "params", which a const json must
        // already hold.
        for (auto at = sent.rbegin(); at != sent.rend(); ++at) {
            if (at->value("method", "") == "textDocument/publishDiagnostics" &&
                (*at)["params"]["uri"] == kUri) {
                return (*at)["params"]["diagnostics"];
            }
        }
        ADD_FAILURE() << "no diagnostics published";
        return json();
    }
    json At(const std::string& method, int64_t line, int64_t character) {
        // Both numbers count from 0, and the whole response comes back, so that a caller can look
        // at "result" or at "error".
        return Call(method, {{"textDocument", {{"uri", kUri}}},
                             {"position", {{"line", line}, {"character", character}}}});
    }
    TServer& Server() { return _server; }

    std::vector<json> sent;
    json capabilitiesAnswered;

private:
    // Declared after `sent`, so it is built later and destroyed earlier: the list its callback
    // writes to exists for as long as the server does.
    TServer _server;
    int _id = 0;
};

// The diagnostics are --check's findings, at the places --check names
// (which counts from 1, in bytes; these sources are ASCII).
TEST(LspServerTest, DiagnosticsAreWhatCheckFinds) {
    // The sources mix brackets crossing each other, quotes left open, a script line with CRLF
    // ends, and nested definitions. The empty one still needs a publication, since Diagnostics()
    // fails when it finds none.
    const std::string sources[] = {
        "&i[:d]",
        "[[(]\n)}",
        "{a[}a]\n\"text [ {\n\"{b",
        "#!/usr/bin/env duostack\n  ]\r\n\"",
        "{a{b]}}{c\"}\"}]",
        "",
    };
    for (const std::string& source : sources) {
        TClient client;
        client.Initialize();
        client.Open(source);
        const json diagnostics = client.Diagnostics();

        // The expected places are worked out without the server. The script line is cut off before
        // loading, so positions count from the start of the code, and `codeFrom` lets Locate turn
        // them into lines and columns of the whole source.
        TSourceText text;
        text.raw = source;
        text.codeFrom = ScriptLineLength(source);
        TCodeBuffer code;
        LoadCode(std::string_view(source).substr(text.codeFrom), code);
        std::vector<int64_t> positions;
        std::vector<char> characters;
        // The two lists are filled in step, so index i means the same finding in `characters`, in
        // `places` and in the diagnostics, which must therefore come in the same order.
        for (const TUnmatched& u : FindUnmatched(code)) {
            positions.push_back(u.position);
            characters.push_back(static_cast<char>(u.character));
        }
        const auto places = text.Locate(positions);
        // This has to be fatal: the loop below indexes the diagnostics by the number of places,
        // and a const json must not be read past its end.
        ASSERT_EQ(diagnostics.size(), places.size()) << source << diagnostics;
        for (size_t i = 0; i < places.size(); ++i) {
            const json& d = diagnostics[i];
            EXPECT_EQ(d["range"]["start"]["line"], places[i].line - 1) << source;
            EXPECT_EQ(d["range"]["start"]["character"], places[i].column - 1) << source;
            EXPECT_EQ(d["range"]["end"]["character"], places[i].column) << source;
            EXPECT_EQ(d["message"], std::string("unmatched ") + characters[i]);
            EXPECT_EQ(d["severity"], 1);
        }
    }
}

// Characters are UTF-16 units unless the client offered UTF-8.
TEST(LspServerTest, DiagnosticsAreInTheNegotiatedEncoding) {
    struct TCase {
        json capabilities;
        const char* encoding;
        int64_t character;
    };
    // The bracket is the third character of its line. Before it, "é" takes 1 UTF-16 unit and the
    // emoji 2, which makes 3; in UTF-8 they take 2 and 4 bytes, which makes 6. The last case lists
    // UTF-32 first and still gets UTF-8, so an offer the server does not take up is passed over.
    const TCase cases[] = {
        {json::object(), "utf-16", 3},
        {{{"general", {{"positionEncodings", {"utf-16"}}}}}, "utf-16", 3},
        {{{"general", {{"positionEncodings", {"utf-32", "utf-8"}}}}}, "utf-8", 6},
    };
    for (const TCase& c : cases) {
        TClient client;
        client.Initialize(c.capabilities);
        EXPECT_EQ(client.capabilitiesAnswered["positionEncoding"], c.encoding);
        client.Open("x\né😀[");
        const json diagnostics = client.Diagnostics();
        ASSERT_EQ(diagnostics.size(), 1u);
        EXPECT_EQ(diagnostics[0]["range"]["start"]["line"], 1);
        EXPECT_EQ(diagnostics[0]["range"]["start"]["character"], c.character) << c.encoding;
    }
}

// Edits of either kind bring new diagnostics, with the document's version;
// closing clears them.
TEST(LspServerTest, ChangesFullAndIncrementalRepublish) {
    TClient client;
    client.Initialize();
    // In the protocol 2 stands for incremental sync; such a client may still send a change without
    // a range, which replaces the whole text.
    EXPECT_EQ(client.capabilitiesAnswered["textDocumentSync"]["change"], 2);
    client.Open("[\n😀(");
    EXPECT_EQ(client.Diagnostics().size(), 2u);
    // The check on `sent.back()` requires the publication to be the last message a change sends,
    // and to carry the version just given rather than the one from the opening.
    auto change = [&](int version, const json& changes) {
        client.Notify("textDocument/didChange",
                      {{"textDocument", {{"uri", kUri}, {"version", version}}},
                       {"contentChanges", changes}});
        EXPECT_EQ(client.sent.back()["params"]["version"], version);
    };
    // Two edits in one change, the second in the text the first made: the
    // "(" after the emoji is at UTF-16 character 2.
    change(2, {{{"range", {{"start", {{"line", 1}, {"character", 2}}},
                           {"end", {{"line", 1}, {"character", 3}}}}},
                {"text", "]"}},
               {{"range", {{"start", {{"line", 0}, {"character", 1}}},
                           {"end", {{"line", 0}, {"character", 1}}}}},
                {"text", "&"}}});
    EXPECT_EQ(client.Diagnostics(), json::array());
    change(3, {{{"text", "\"open"}}});
    const json diagnostics = client.Diagnostics();
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_EQ(diagnostics[0]["message"], "unmatched \"");
    // A broken change after a good one: the text the good one made is what
    // every later request reads (they read past its end before).
    change(4, {{{"text", "{abc}{d}"}}});
    // The first edit replaces all 8 characters with "{a}"; the second has neither a range nor a
    // "text" and cannot be applied. One symbol must remain: had the first edit been lost with the
    // second, "a" and "d" would both be listed.
    client.Notify("textDocument/didChange",
                  {{"textDocument", {{"uri", kUri}, {"version", 5}}},
                   {"contentChanges", {{{"range", {{"start", {{"line", 0}, {"character", 0}}},
                                                   {"end", {{"line", 0}, {"character", 8}}}}},
                                        {"text", "{a}"}},
                                       {{"teht", "{x}"}}}}});
    const json symbols =
        client.Call("textDocument/documentSymbol", {{"textDocument", {{"uri", kUri}}}})["result"];
    ASSERT_EQ(symbols.size(), 1u) << symbols;
    EXPECT_EQ(symbols[0]["name"], "a");
    client.Notify("textDocument/didClose", {{"textDocument", {{"uri", kUri}}}});
    EXPECT_EQ(client.Diagnostics(), json::array());
    EXPECT_EQ(client.At("textDocument/hover", 0, 0)["result"], nullptr);
}

// With 1005 brackets on one line, the first 1000 get a diagnostic each, at characters 0 to 999.
// The extra one sits at character 1000, on the first bracket not reported by itself, and counts
// the remaining 5.
TEST(LspServerTest, ManyUnmatchedAreCountedPastTheLimit) {
    TClient client;
    client.Initialize();
    client.Open(std::string(TServer::kMaxDiagnostics + 5, ']'));
    const json diagnostics = client.Diagnostics();
    ASSERT_EQ(diagnostics.size(), TServer::kMaxDiagnostics + 1);
    EXPECT_EQ(diagnostics.back()["message"], "and 5 more unmatched characters");
    EXPECT_EQ(diagnostics.back()["range"]["start"]["character"], TServer::kMaxDiagnostics);
}

TEST(LspServerTest, HoverExplainsCommandsAndMacros) {
    TClient client;
    client.Initialize();
    // Line 0: a command, a macro defined twice, raw, text; line 1 the
    // definitions.
    client.Open("$a_a\"$\"k\n{a\"one\"}{a&:}");
    // A null result becomes an empty string, so "no hover here" can be compared like any other
    // text.
    auto hover = [&](int64_t line, int64_t character) {
        const json response = client.At("textDocument/hover", line, character);
        const json& result = response["result"];
        return result.is_null() ? std::string() : result["contents"]["value"].get<std::string>();
    };
    const std::string command = hover(0, 0);
    EXPECT_NE(command.find("top-to-bottom"), std::string::npos) << command;
    EXPECT_NE(command.find("a … z → z a …"), std::string::npos) << command;
    EXPECT_NE(command.find("&&i$:"), std::string::npos) << command;

    const std::string macro = hover(0, 1);
    EXPECT_NE(macro.find("defined on line 2"), std::string::npos) << macro;
    EXPECT_NE(macro.find("\"one\""), std::string::npos) << macro;
    EXPECT_NE(macro.find("&:"), std::string::npos) << macro;
    EXPECT_EQ(macro.find("push-zero"), std::string::npos) << macro;
    // The name in a definition shows the bodies too.
    EXPECT_EQ(hover(1, 1), macro);

    // After "_" it runs as its command: "a" has none.
    EXPECT_EQ(hover(0, 3), "");
    EXPECT_NE(hover(0, 2).find(kRawSummary), std::string::npos);
    // Quoted text, a character with no meaning, past the end.
    EXPECT_EQ(hover(0, 5), "");
    EXPECT_EQ(hover(0, 7), "");
    EXPECT_EQ(hover(5, 0), "");
    // The quote itself is a command.
    EXPECT_NE(hover(0, 4).find("quote"), std::string::npos);

    // The range covers just the character under the cursor, with an exclusive end.
    const json response = client.At("textDocument/hover", 0, 1);
    EXPECT_EQ(response["result"]["range"],
              json::parse(R"({"start":{"line":0,"character":1},"end":{"line":0,"character":2}})"));
}

// In the second line the name "a" stands at character 2 and, inside the definition of "b", at
// character 9. Both are found from a use outside "b", in the order of the source, and each
// location starts at the name, not at its brace.
TEST(LspServerTest, DefinitionGoesFromAUseToEveryDefinition) {
    TClient client;
    client.Initialize();
    client.Open("aa\"a\"b\n {a&} {b{a:}}");
    const json locations = client.At("textDocument/definition", 0, 1)["result"];
    ASSERT_EQ(locations.size(), 2u) << locations;
    EXPECT_EQ(locations[0]["uri"], kUri);
    EXPECT_EQ(locations[0]["range"]["start"], json::parse(R"({"line":1,"character":2})"));
    EXPECT_EQ(locations[1]["range"]["start"], json::parse(R"({"line":1,"character":9})"));
    // From a name to itself and its likes; nothing from text or a character
    // with no definition.
    EXPECT_EQ(client.At("textDocument/definition", 1, 9)["result"], locations);
    EXPECT_EQ(client.At("textDocument/definition", 0, 3)["result"], nullptr);
    EXPECT_EQ(client.At("textDocument/definition", 1, 4)["result"], nullptr);
    EXPECT_EQ(client.At("textDocument/definition", 0, 5)["result"].size(), 1u);
}

TEST(LspServerTest, SymbolsAreTheDefinitionsNested) {
    TClient client;
    client.Initialize();
    client.Open("{a{b:}\n}\"{c}\"{d}");
    const json symbols =
        client.Call("textDocument/documentSymbol", {{"textDocument", {{"uri", kUri}}}})["result"];
    ASSERT_EQ(symbols.size(), 2u) << symbols;
    EXPECT_EQ(symbols[0]["name"], "a");
    // The range takes in the whole definition with its closing brace, so it ends on the second
    // line just after it, while the selection range starts at the name.
    EXPECT_EQ(symbols[0]["range"],
              json::parse(R"({"start":{"line":0,"character":0},"end":{"line":1,"character":1}})"));
    EXPECT_EQ(symbols[0]["selectionRange"]["start"], json::parse(R"({"line":0,"character":1})"));
    ASSERT_EQ(symbols[0]["children"].size(), 1u);
    EXPECT_EQ(symbols[0]["children"][0]["name"], "b");
    EXPECT_EQ(symbols[0]["children"][0]["detail"], ":");
    EXPECT_EQ(symbols[1]["name"], "d");  // "{c}" is text
    // Nesting deeper than an outline shows is kept, flattened.
    std::string deep;
    // This builds 100 definitions, each inside the one before.
    for (int i = 0; i < 100; ++i) deep += "{x";
    deep += std::string(100, '}');
    client.Open(deep);
    json level = client.Call("textDocument/documentSymbol",
                             {{"textDocument", {{"uri", kUri}}}})["result"];
    size_t depth = 0;
    size_t count = 0;
    // Each step goes down one level as long as there is a single symbol with children. After 32
    // steps the list holds the other 68 side by side, so the loop stops and 32 + 68 gives the full
    // 100. A symbol without "children" also ends it, as the lookup then yields null, which counts
    // as empty.
    while (level.size() == 1 && !level[0]["children"].empty()) {
        ++depth;
        ++count;
        level = level[0]["children"];
    }
    EXPECT_EQ(depth, 32u);
    EXPECT_EQ(count + level.size(), 100u);
}

// Decoded tokens, as "line:start:length:type".
std::vector<std::string> Tokens(TClient& client) {
    const json legend =
        client.capabilitiesAnswered["semanticTokensProvider"]["legend"]["tokenTypes"];
    const json data = client.Call("textDocument/semanticTokens/full",
                                  {{"textDocument", {{"uri", kUri}}}})["result"]["data"];
    std::vector<std::string> out;
    int64_t line = 0;
    int64_t start = 0;
    // A token is five numbers: lines since the previous token, start, length, index into the
    // legend, and modifiers, which are not looked at. The start is relative to the previous token
    // only on the same line: after a token at 3, the pair 0, 1 means character 4, while 1, 0 means
    // the beginning of the next line.
    for (size_t i = 0; i + 5 <= data.size(); i += 5) {
        const int64_t deltaLine = data[i];
        start = deltaLine == 0 ? start + data[i + 1].get<int64_t>() : data[i + 1].get<int64_t>();
        line += deltaLine;
        out.push_back(std::to_string(line) + ":" + std::to_string(start) + ":" +
                      data[i + 2].dump() + ":" + legend[data[i + 3].get<size_t>()].get<std::string>());
    }
    return out;
}

TEST(LspServerTest, SemanticTokensFollowTheTableAndTheWalk) {
    TClient client;
    client.Initialize();
    // Every command alone is coloured by its category's name.
    for (const TCommandInfo& info : kCommands) {
        // These two open a text and a definition, so they are checked in the longer source below
        // instead of alone.
        if (info.character == '"' || info.character == '{') continue;
        client.Open(std::string(1, info.character));
        std::string category;
        // The cases are generated from the list of categories, so a category added there is
        // covered here without an edit. The legend is expected to use the same names with the
        // first letter in lower case.
        switch (info.category) {
#define DUOSTACK_NAME(name, LIST) \
    case TCategory::name: category = #name; break;
            DUOSTACK_CATEGORIES(DUOSTACK_NAME)
#undef DUOSTACK_NAME
            case TCategory::None: break;
        }
        category[0] = static_cast<char>(std::tolower(category[0]));
        EXPECT_EQ(Tokens(client), std::vector<std::string>{"0:0:1:" + category}) << info.character;
    }
    // Runs of one type merge; text spans lines; a macro, its name and raw.
    client.Open("iid\"é😀\nz\"{a&}a_a?");
    const std::vector<std::string> expected = {
        "0:0:3:top",  "0:3:1:quote", "0:4:3:string", "1:0:1:string", "1:1:1:quote",
        "1:2:1:define", "1:3:1:macro", "1:4:1:push", "1:5:1:define", "1:6:1:macro",
        "1:7:1:raw",  "1:9:1:skip",
    };
    EXPECT_EQ(Tokens(client), expected);
}

TEST(LspServerTest, BrokenAndMisplacedMessagesGetErrors) {
    TClient client;
    // Exactly one message, an error, must come back. Otherwise the result is 0, which is none of
    // the codes expected below, so the caller's comparison fails as well.
    auto error = [&](const std::string& body) {
        client.sent.clear();
        client.Server().Receive(body);
        if (client.sent.size() != 1 || !client.sent[0].contains("error")) {
            ADD_FAILURE() << body << " got " << json(client.sent);
            return 0;
        }
        return client.sent[0]["error"]["code"].get<int>();
    };
    // Before initialize.
    EXPECT_EQ(error(R"({"jsonrpc":"2.0","id":99,"method":"textDocument/hover","params":{}})"),
              -32002);
    // The request above had empty params too, yet was refused for coming too early, so that check
    // must stay ahead of the one on params.
    client.Initialize();
    struct TCase {
        const char* body;
        int code;
    };
    // The cases go inward: text that is not JSON, JSON that is not a valid request, an unknown
    // method, then params of the wrong shape. An id may be a number or a string but not an array,
    // and a second initialize is refused.
    const TCase cases[] = {
        {"{\"jsonrpc\":", -32700},
        {"[1,2]", -32600},
        {"7", -32600},
        {R"({"jsonrpc":"2.0","id":2})", -32600},
        {R"({"jsonrpc":"2.0","id":[2],"method":"shutdown"})", -32600},
        {R"({"jsonrpc":"2.0","id":3,"method":7})", -32600},
        {R"({"jsonrpc":"2.0","id":4,"method":"no/such"})", -32601},
        {R"({"jsonrpc":"2.0","id":5,"method":"textDocument/hover","params":{"textDocument":3}})",
         -32602},
        {R"({"jsonrpc":"2.0","id":6,"method":"textDocument/hover","params":null})", -32602},
        {R"({"jsonrpc":"2.0","id":"s","method":"initialize","params":{}})", -32600},
    };
    for (const TCase& c : cases) EXPECT_EQ(error(c.body), c.code) << c.body;
    // A broken notification is no reason to answer, nor to stop.
    client.sent.clear();
    // A notification has no id to respond to, so the trouble is reported as a log message, and the
    // document opened next must still get its diagnostics.
    client.Server().Receive(R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{}})");
    ASSERT_EQ(client.sent.size(), 1u);
    EXPECT_EQ(client.sent[0]["method"], "window/logMessage");
    client.Open("]");
    EXPECT_EQ(client.Diagnostics().size(), 1u);
    // A position's numbers are integers; one past any line is the end.
    EXPECT_EQ(
        error(R"({"jsonrpc":"2.0","id":70,"method":"textDocument/hover","params":{"textDocument":{"uri":"file:///tmp/p.ds"},"position":{"line":1e300,"character":0}}})"),
        -32602);
    // This is the largest unsigned 64-bit number. It is an integer, so it is accepted, but it does
    // not fit an int64_t and would turn into -1 in a plain conversion; it has to be taken as the
    // end, where there is nothing to explain.
    const json far = client.Call(
        "textDocument/hover",
        json::parse(R"({"textDocument":{"uri":"file:///tmp/p.ds"},"position":{"line":0,"character":18446744073709551615}})"));
    EXPECT_EQ(far["result"], nullptr) << far;
}

// A cancel that arrives with its request, or before it, answers it as
// cancelled; one for a request already answered changes nothing.
TEST(LspServerTest, CancelledRequestsAreAnsweredAsCancelled) {
    TClient client;
    client.Initialize();
    client.Open("$");
    const std::string hover =
        R"({"jsonrpc":"2.0","id":ID,"method":"textDocument/hover","params":{"textDocument":{"uri":"file:///tmp/p.ds"},"position":{"line":0,"character":0}}})";
    // The id is pasted in as JSON text, so 10 becomes a number, while an argument with its own
    // quotes becomes a string.
    auto request = [&](const std::string& id) {
        std::string text = hover;
        text.replace(text.find("ID"), 2, id);
        return text;
    };
    auto cancel = [](const std::string& id) {
        return R"({"jsonrpc":"2.0","method":"$/cancelRequest","params":{"id":)" + id + "}}";
    };
    client.sent.clear();
    // All three have to go in with one call: sent singly, request 10 would be answered before its
    // cancel arrived. The cancelled request still gets its response in its own turn, ahead of 11.
    client.Server().Receive(std::vector<std::string>{request("10"), cancel("10"), request("11")});
    ASSERT_EQ(client.sent.size(), 2u);
    EXPECT_EQ(client.sent[0]["id"], 10);
    EXPECT_EQ(client.sent[0]["error"]["code"], -32800);
    EXPECT_EQ(client.sent[1]["id"], 11);
    EXPECT_TRUE(client.sent[1].contains("result"));

    client.sent.clear();
    // Here the cancel comes in a call of its own and is kept until its request arrives. It serves
    // once: the second request with the same id gets a result. The cancel for 11, already
    // answered, sends nothing, which leaves two messages in all.
    client.Server().Receive(cancel("\"x\""));
    client.Server().Receive(request("\"x\""));
    client.Server().Receive(cancel("11"));
    client.Server().Receive(request("\"x\""));
    ASSERT_EQ(client.sent.size(), 2u);
    EXPECT_EQ(client.sent[0]["error"]["code"], -32800);
    EXPECT_TRUE(client.sent[1].contains("result"));
}

TEST(LspServerTest, ShutdownThenExitEndsWithStatusZero) {
    for (const bool shutdown : {true, false}) {
        TClient client;
        client.Initialize();
        if (shutdown) {
            EXPECT_EQ(client.Call("shutdown", nullptr)["result"], nullptr);
            // After a shutdown other requests are refused as invalid, and before their params are
            // looked at, since the empty object here would not name a document.
            EXPECT_EQ(client.Call("textDocument/documentSymbol", json::object())["error"]["code"],
                      -32600);
        }
        // The shutdown request alone does not end the server; only the exit notification sets the
        // flag, and the status then tells whether a shutdown came first.
        EXPECT_FALSE(client.Server().Exited());
        client.Notify("exit", nullptr);
        EXPECT_TRUE(client.Server().Exited());
        EXPECT_EQ(client.Server().ExitStatus(), shutdown ? 0 : 1);
    }
}

}  // namespace
}  // namespace duostack

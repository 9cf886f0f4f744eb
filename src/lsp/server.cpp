/*
 * Takes batches of message bodies and passes replies, diagnostics and log lines to the send
 * callback. Handle tells requests from notifications, hands them on by method name, and turns what
 * the handlers throw into an error reply or a log line. A successful initialize must come before
 * other requests and settles the encoding in which documents opened later count characters; after
 * shutdown, requests are refused. Opening or changing a document analyses it and publishes its
 * diagnostics, and the hover, definition, symbol and token handlers read that stored analysis.
 */
#include "lsp/server.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <utility>

#include "engine/commands.h"
#include "host/version.h"

namespace duostack {

namespace {

using nlohmann::json;

// JSON-RPC's error codes and the protocol's own.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kServerNotInitialized = -32002;
constexpr int kRequestCancelled = -32800;

// Deeper definitions are listed as leaves of the last level kept: a
// client's outline is no place for thousands of levels.
constexpr size_t kMaxSymbolDepth = 32;
// A hover shows this many bodies of a macro, each cut at this many bytes.
constexpr size_t kMaxHoverBodies = 8;
constexpr size_t kMaxHoverBody = 2000;

// Carries no text: Handle still has the method's name when it catches this and builds the message
// from it.
struct TMethodNotFound {};
// A request that is well formed but comes when it cannot be taken.
struct TRefused {
    std::string why;
};
// Parameters a request or notification cannot be taken with, beyond what
// the JSON library's own checks find.
struct TBadParams {
    std::string why;
};

std::string CategoryName(TCategory category) {
    switch (category) {
        case TCategory::None: break;
#define DUOSTACK_CATEGORY_NAME(name, LIST) \
    case TCategory::name: return #name;
        // The cases are generated from the category list, so a name is the enumerator's own
        // spelling. None has its own case above and must stay out of that list.
        DUOSTACK_CATEGORIES(DUOSTACK_CATEGORY_NAME)
#undef DUOSTACK_CATEGORY_NAME
    }
    return "";
}

// The legend's order: each category by its place in TCategory, then these.
constexpr int kCategoryTypes = static_cast<int>(TCategory::Copy);
// Categories count from 1, so category n has legend index n - 1 and the first free index is
// kCategoryTypes. This holds while Copy is the last category; one after it would share the raw
// index. The three extra types must keep the order in which TokenTypes appends their names.
constexpr int kRawType = kCategoryTypes;
constexpr int kMacroType = kCategoryTypes + 1;
constexpr int kTextType = kCategoryTypes + 2;

json PositionJson(const TPosition& position) {
    return {{"line", position.line}, {"character", position.character}};
}

json RangeJson(const TRange& range) {
    return {{"start", PositionJson(range.start)}, {"end", PositionJson(range.end)}};
}

// A position's number, as the protocol's unsigned integers are: a float
// is refused (converting one out of range would be undefined), and a
// number past int64_t taken as that far.
int64_t Coordinate(const json& value) {
    // Tested before the signed case because a plain cast would wrap: 18446744073709551615 would
    // become -1, which OffsetOf takes as the start of the text instead of its end.
    if (value.is_number_unsigned()) {
        return static_cast<int64_t>(std::min<uint64_t>(value.get<uint64_t>(), INT64_MAX));
    }
    if (!value.is_number_integer()) throw TBadParams{"a position holds a number that is no integer"};
    return value.get<int64_t>();
}

TPosition PositionFrom(const json& position) {
    return {Coordinate(position.at("line")), Coordinate(position.at("character"))};
}

// The reference points into params and lives as long as they do. A missing or non-string uri
// throws a JSON exception, which Handle reports.
const std::string& UriOf(const json& params) {
    return params.at("textDocument").at("uri").get_ref<const std::string&>();
}

// Text as Markdown inline code, whatever backticks it holds.
std::string InlineCode(std::string_view text) {
    size_t longest = 0;
    size_t run = 0;
    for (const char c : text) {
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    // One backtick more than the longest run inside, so the text cannot close the fence: a`b has a
    // run of 1 and gets a fence of 2.
    const std::string fence(longest + 1, '`');
    // A backtick at either edge would merge with the fence; Markdown strips one space from each
    // side again.
    const bool pad = !text.empty() && (text.front() == '`' || text.back() == '`');
    const std::string space = pad ? " " : "";
    return fence + space + std::string(text) + space + fence;
}

// A fenced block, with a fence longer than any run of backticks inside.
std::string CodeBlock(std::string_view text) {
    // Starting from 2 makes the fence at least three backticks, the least Markdown accepts for a
    // block.
    size_t longest = 2;
    size_t run = 0;
    for (const char c : text) {
        run = c == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    const std::string fence(longest + 1, '`');
    std::string out = fence + "duostack\n" + std::string(text);
    // The closing fence has to stand on a line of its own. The opening fence is already in out, so
    // back() has a character to read even for an empty body.
    if (out.back() != '\n') out += '\n';
    return out + fence;
}

std::string CommandHelp(uint8_t character) {
    const auto op = static_cast<TOp>(kCommandOps[character]);
    // A byte that is no command has no help, and Hover leaves the section out on an empty string.
    if (op == TOp::Nop) return "";
    // Raw takes its texts from constants of its own and must be dealt with before the CommandInfo
    // lookup.
    if (op == TOp::Raw) {
        return "**" + InlineCode(std::string(1, kRawCharacter)) + " raw** — " + kRawSummary +
               "\n\nExample: " + InlineCode(kRawExample) + " writes " + InlineCode(kRawWrites);
    }
    const TCommandInfo& info = CommandInfo(op);
    std::string out = "**" + InlineCode(std::string(1, info.character)) + " " + info.name +
                      "** — " + info.summary;
    // An empty effect or input means there is none to show, so its part of the text is dropped.
    if (*info.effect != '\0') out += "\n\n" + InlineCode(info.effect);
    out += "\n\nExample: " + InlineCode(info.example);
    if (*info.input != '\0') out += std::string(" reading ") + InlineCode(info.input);
    out += std::string(" writes ") + InlineCode(info.writes);
    return out;
}

}  // namespace

TServer::TServer(TSend send) : _send(std::move(send)) {}

std::vector<std::string> TServer::TokenTypes() {
    std::vector<std::string> types;
    // Starts at 1 to pass over None, which has no name; the resulting index is the number Tokens
    // sends for the category.
    for (int i = 1; i <= kCategoryTypes; ++i) {
        std::string name = CategoryName(static_cast<TCategory>(i));
        name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
        types.push_back(name);
    }
    types.insert(types.end(), {"raw", "macro", "string"});
    return types;
}

void TServer::Receive(const std::vector<std::string>& bodies) {
    std::vector<json> messages;
    messages.reserve(bodies.size());
    // With exceptions turned off, a body that does not parse becomes a discarded value, keeping
    // its place in the order for the error reply below.
    for (const std::string& body : bodies) messages.push_back(json::parse(body, nullptr, false));
    auto cancel = [](const json& message) {
        // The object test comes first because value() throws on other kinds of JSON, discarded
        // values included.
        return message.is_object() && message.value("method", json()) == "$/cancelRequest";
    };
    // Cancellations go first, so one that arrived in the same batch as its request, though after
    // it, still stops that request.
    for (const json& message : messages) {
        if (cancel(message)) Handle(message);
    }
    // The rest in the order they came, a body that is no JSON among them.
    for (const json& message : messages) {
        // Messages behind an exit in the batch get no answer.
        if (_exited) return;
        if (message.is_discarded()) {
            Fail(nullptr, kParseError, "a message that is not JSON");
        } else if (!cancel(message)) {
            Handle(message);
        }
    }
}

void TServer::Handle(const json& message) {
    if (!message.is_object()) {
        Fail(nullptr, kInvalidRequest, "a message that is not a JSON object");
        return;
    }
    const auto method = message.find("method");
    const auto id = message.find("id");
    const bool hasId = id != message.end();
    // A null or fractional id is refused too, and the error goes out with a null id.
    if (hasId && !id->is_string() && !id->is_number_integer()) {
        Fail(nullptr, kInvalidRequest, "a request whose id is neither a number nor a string");
        return;
    }
    if (method == message.end()) {
        // A client's answer to a request of ours: none are sent.
        if (hasId && (message.contains("result") || message.contains("error"))) return;
        Fail(hasId ? *id : json(nullptr), kInvalidRequest, "a message without a method");
        return;
    }
    if (!method->is_string()) {
        Fail(hasId ? *id : json(nullptr), kInvalidRequest, "a method that is not a string");
        return;
    }
    const std::string& name = method->get_ref<const std::string&>();
    // Not copied: a document's whole text may be in it.
    static const json kNoParams = json::object();
    const auto found = message.find("params");
    const json& params = found != message.end() ? *found : kNoParams;

    // JSON-RPC allows no reply to a notification, so failures go to the client's log. TRefused and
    // TMethodNotFound are not caught here, so Notification must not throw them.
    if (!hasId) {
        try {
            Notification(name, params);
        } catch (const json::exception& e) {
            Log("duostack: " + name + " ignored: " + e.what());
        } catch (const TBadParams& bad) {
            Log("duostack: " + name + " ignored: " + bad.why);
        }
        return;
    }
    // The dumped form keeps ids of different types apart: the number 1 and the string "1" give
    // different keys.
    const std::string key = id->dump();
    // Erasing uses the cancellation up, so a later request with the same id runs normally. Both
    // containers must lose the key together.
    if (_cancelled.erase(key) != 0) {
        std::erase(_cancelOrder, key);
        Fail(*id, kRequestCancelled, "cancelled");
        return;
    }
    if (_shutdown) {
        Fail(*id, kInvalidRequest, "the server was shut down");
        return;
    }
    if (!_initialized && name != "initialize") {
        Fail(*id, kServerNotInitialized, "the server is not initialized");
        return;
    }
    try {
        // Request finishes before Respond is entered, so when it throws no result has gone out and
        // the matching catch sends the error instead.
        Respond(*id, Request(name, params));
    } catch (const TRefused& refused) {
        Fail(*id, kInvalidRequest, refused.why);
    } catch (const TMethodNotFound&) {
        Fail(*id, kMethodNotFound, "no method " + name);
    } catch (const json::exception& e) {
        Fail(*id, kInvalidParams, e.what());
    } catch (const TBadParams& bad) {
        Fail(*id, kInvalidParams, bad.why);
    }
}

json TServer::Request(const std::string& method, const json& params) {
    if (method == "initialize") {
        if (_initialized) throw TRefused{"initialize came twice"};
        return Initialize(params);
    }
    if (method == "shutdown") {
        // Only sets the flag, from which Handle refuses later requests; the session ends with the
        // exit notification. The protocol's result for shutdown is null.
        _shutdown = true;
        return nullptr;
    }
    if (method == "textDocument/hover") return Hover(params);
    if (method == "textDocument/definition") return Definition(params);
    if (method == "textDocument/documentSymbol") return Symbols(params);
    if (method == "textDocument/semanticTokens/full") return Tokens(params);
    throw TMethodNotFound{};
}

void TServer::Notification(const std::string& method, const json& params) {
    if (method == "exit") {
        _exited = true;
        return;
    }
    if (method == "$/cancelRequest") {
        const json& id = params.at("id");
        if (!id.is_string() && !id.is_number_integer()) return;
        // A repeated cancellation is not queued twice, which keeps the set and the order list
        // holding the same ids.
        if (_cancelled.insert(id.dump()).second) _cancelOrder.push_back(id.dump());
        // An id whose request was already answered may never be matched, so the oldest is dropped
        // past the limit. One call adds at most one id, so removing one is enough.
        if (_cancelOrder.size() > kMaxCancelled) {
            _cancelled.erase(_cancelOrder.front());
            _cancelOrder.erase(_cancelOrder.begin());
        }
        return;
    }
    // Before initialize and after shutdown only exit counts.
    if (!_initialized || _shutdown) return;
    if (method == "textDocument/didOpen") return Open(params);
    if (method == "textDocument/didChange") return Change(params);
    if (method == "textDocument/didClose") return Close(params);
    // initialized, $/setTrace and the rest ask for nothing.
}

json TServer::Initialize(const json& params) {
    _encoding = TEncoding::Utf16;
    // A missing path yields the empty array, which leaves UTF-16, the protocol's default.
    const json encodings = params.value(json::json_pointer("/capabilities/general/positionEncodings"), json::array());
    if (encodings.is_array() &&
        std::find(encodings.begin(), encodings.end(), "utf-8") != encodings.end()) {
        // UTF-8 is taken wherever it stands in the client's list; columns are then plain byte
        // differences and need no counting.
        _encoding = TEncoding::Utf8;
    }
    // Set after the parameters were read: if that throws, the client may still send a proper
    // initialize.
    _initialized = true;
    return {
        {"capabilities",
         {
             {"positionEncoding", _encoding == TEncoding::Utf8 ? "utf-8" : "utf-16"},
             {"textDocumentSync", {{"openClose", true}, {"change", 2}}},
             {"hoverProvider", true},
             {"definitionProvider", true},
             {"documentSymbolProvider", true},
             {"semanticTokensProvider",
              {{"legend", {{"tokenTypes", TokenTypes()}, {"tokenModifiers", json::array()}}},
               {"full", true}}},
         }},
        {"serverInfo", {{"name", "duostack"}, {"version", kVersion}}},
    };
}

void TServer::Open(const json& params) {
    const json& item = params.at("textDocument");
    const std::string& uri = item.at("uri").get_ref<const std::string&>();
    // The constructor already analyses the text, so Publish can read the results at once. A
    // missing version is kept as null.
    TOpenDocument open{
        std::make_unique<TDocument>(item.at("text").get<std::string>(), _encoding),
        item.value("version", json())};
    // Opening a uri that is already open replaces its document and version.
    Publish(uri, _documents.insert_or_assign(uri, std::move(open)).first->second);
}

void TServer::Change(const json& params) {
    const auto found = _documents.find(UriOf(params));
    if (found == _documents.end()) return;
    TDocument& document = *found->second.document;
    try {
        // The order matters: each range is given in the text as the changes before it left it. One
        // without a range brings the whole new text.
        for (const json& change : params.at("contentChanges")) {
            const auto range = change.find("range");
            if (range == change.end()) {
                document.SetText(change.at("text").get<std::string>());
            } else {
                document.Replace({PositionFrom(range->at("start")), PositionFrom(range->at("end"))},
                                 change.at("text").get_ref<const std::string&>());
            }
        }
    } catch (...) {
        // A broken change after good ones: what the text became is analysed
        // all the same, so no later request reads an analysis of other text.
        document.Analyse();
        // Handle logs the error. The version stays as it was and no diagnostics are published for
        // this notification.
        throw;
    }
    document.Analyse();
    // Recorded before Publish, which sends the version along so the client can tell which text the
    // diagnostics belong to.
    found->second.version = params.at("textDocument").value("version", json());
    Publish(found->first, found->second);
}

void TServer::Close(const json& params) {
    const auto found = _documents.find(UriOf(params));
    if (found == _documents.end()) return;
    // Copied because erasing the entry destroys the key that the message below still needs.
    const std::string uri = found->first;
    _documents.erase(found);
    // An empty list makes the client remove the marks it shows for the closed document.
    _send({{"jsonrpc", "2.0"},
           {"method", "textDocument/publishDiagnostics"},
           {"params", {{"uri", uri}, {"diagnostics", json::array()}}}});
}

void TServer::Publish(const std::string& uri, const TOpenDocument& open) {
    const TDocument& document = *open.document;
    const std::vector<TUnmatched>& unmatched = document.Unmatched();
    json diagnostics = json::array();
    // Unmatched positions ascend, so each CodeRange counts on from the last one even on a long
    // line.
    for (size_t i = 0; i < unmatched.size() && i < kMaxDiagnostics; ++i) {
        diagnostics.push_back({{"range", RangeJson(document.CodeRange(unmatched[i].position))},
                               {"severity", 1},
                               {"source", "duostack"},
                               {"message", std::string("unmatched ") +
                                               static_cast<char>(unmatched[i].character)}});
    }
    // One extra entry stands for the rest, placed at the first character left out and counting it:
    // 3 past the limit read "and 3 more".
    if (unmatched.size() > kMaxDiagnostics) {
        const size_t more = unmatched.size() - kMaxDiagnostics;
        diagnostics.push_back(
            {{"range", RangeJson(document.CodeRange(unmatched[kMaxDiagnostics].position))},
             {"severity", 1},
             {"source", "duostack"},
             {"message", "and " + std::to_string(more) + " more unmatched characters"}});
    }
    json params = {{"uri", uri}, {"diagnostics", std::move(diagnostics)}};
    // A null version is left out, as the field is optional but must be an integer when present.
    if (open.version.is_number_integer()) params["version"] = open.version;
    _send({{"jsonrpc", "2.0"},
           {"method", "textDocument/publishDiagnostics"},
           {"params", std::move(params)}});
}

// Null means the document is not open, which callers answer with an empty result and not an error.
// The pointer holds until that document is closed or opened anew.
TDocument* TServer::Find(const json& params) {
    const auto found = _documents.find(UriOf(params));
    return found == _documents.end() ? nullptr : found->second.document.get();
}

int64_t TServer::CodeAtRequest(const TDocument& document, const json& params) const {
    const size_t offset = document.OffsetOf(PositionFrom(params.at("position")));
    // Gives -1 where the cursor is at a line end or on a "#!" line, so callers must test it before
    // indexing the code.
    return document.CodeAt(offset);
}

json TServer::Hover(const json& params) {
    const TDocument* document = Find(params);
    if (document == nullptr) return nullptr;
    const int64_t at = CodeAtRequest(*document, params);
    if (at < 0 || document->RoleOf(at) == TRole::Text) return nullptr;
    const uint8_t* bytes = document->Code().Bytes();
    const uint8_t character = bytes[at];
    // After "_" a character runs as its command, whatever macro it has.
    const bool raw = at > 0 && document->RoleOf(at - 1) == TRole::Code &&
                     bytes[at - 1] == static_cast<uint8_t>(kRawCharacter);

    std::string text;
    if (!raw || document->RoleOf(at) == TRole::Name) {
        size_t shown = 0;
        size_t count = 0;
        for (const TDefinition& definition : document->Definitions()) {
            if (definition.name != character) continue;
            ++count;
            // Goes on counting without showing, so that 10 definitions list 8 bodies and then "and
            // 2 more".
            if (shown == kMaxHoverBodies) continue;
            ++shown;
            if (text.empty()) {
                text = "**macro " + InlineCode(std::string(1, static_cast<char>(character))) + "**";
            }
            // Protocol lines start at 0, the lines people read at 1.
            const int64_t line = document->CodeRange(definition.open).start.line + 1;
            std::string_view body = document->BodyText(definition);
            // Cuts by bytes and may split a character; LspMain's dump then writes the broken piece
            // as U+FFFD.
            std::string cut(body.substr(0, kMaxHoverBody));
            if (body.size() > kMaxHoverBody) cut += "…";
            text += "\n\ndefined on line " + std::to_string(line) + ":\n\n" + CodeBlock(cut);
        }
        if (count > shown) text += "\n\nand " + std::to_string(count - shown) + " more";
    }
    // A definition's name is not run where it stands, so it gets its macro's bodies but no command
    // help.
    if (document->RoleOf(at) == TRole::Code) {
        const std::string help = CommandHelp(character);
        if (!help.empty()) text += (text.empty() ? "" : "\n\n---\n\n") + help;
    }
    // Neither a macro nor a command: a null result shows no hover.
    if (text.empty()) return nullptr;
    return {{"contents", {{"kind", "markdown"}, {"value", text}}},
            {"range", RangeJson(document->CodeRange(at))}};
}

json TServer::Definition(const json& params) {
    const TDocument* document = Find(params);
    if (document == nullptr) return nullptr;
    const int64_t at = CodeAtRequest(*document, params);
    if (at < 0 || document->RoleOf(at) == TRole::Text) return nullptr;
    const uint8_t character = document->Code().Bytes()[at];
    // Lists each definition of the character, since a macro may be defined more than once; the
    // client offers the choice.
    json locations = json::array();
    for (const TDefinition& definition : document->Definitions()) {
        if (definition.name != character) continue;
        locations.push_back(
            {{"uri", UriOf(params)}, {"range", RangeJson(document->CodeRange(definition.open + 1))}});
    }
    if (locations.empty()) return nullptr;
    return locations;
}

json TServer::Symbols(const json& params) {
    const TDocument* document = Find(params);
    if (document == nullptr) return nullptr;
    // Definitions come in the order of their "{", so the ones still open
    // are a stack, each gathering the ones inside it.
    const std::vector<TDefinition>& definitions = document->Definitions();
    // Each definition's "{", name and "}".
    std::vector<int64_t> positions;
    // Definition i owns slots 3i, 3i + 1 and 3i + 2. An outer "}" comes after the inner
    // definitions, so the list is not ascending and goes through CodeRanges, which sorts.
    positions.reserve(3 * definitions.size());
    for (const TDefinition& definition : definitions) {
        positions.insert(positions.end(), {definition.open, definition.open + 1, definition.close});
    }
    const std::vector<TRange> ranges = document->CodeRanges(positions);
    json top = json::array();
    // Each entry holds the code position of its "}" and the symbol gathered so far.
    std::vector<std::pair<int64_t, json>> open;
    auto closeOne = [&] {
        // Moved out before the pop, after which back() is the parent that receives it, or the
        // stack is empty and it goes to the top level.
        json done = std::move(open.back().second);
        open.pop_back();
        (open.empty() ? top : open.back().second["children"]).push_back(std::move(done));
    };
    for (size_t i = 0; i < definitions.size(); ++i) {
        // Definitions that end before this "{" are finished first. In "{a{b]}}{c}" the closes are
        // 5 and 6 and c opens at 7, so b goes into a, a to the top, and c starts afresh.
        const TDefinition& definition = definitions[i];
        while (!open.empty() && open.back().first < definition.open) closeOne();
        const std::string_view body = document->BodyText(definition);
        // find_first_of gives npos for a body on one line, and the minimum then cuts it at 60
        // bytes.
        const std::string firstLine(body.substr(0, std::min<size_t>(body.find_first_of("\r\n"), 60)));
        json symbol = {
            {"name", std::string(1, static_cast<char>(definition.name))},
            {"detail", firstLine},
            {"kind", 12},  // Function
            {"range", RangeJson({ranges[3 * i].start, ranges[3 * i + 2].end})},
            {"selectionRange", RangeJson(ranges[3 * i + 1])},
            {"children", json::array()},
        };
        if (open.size() < kMaxSymbolDepth) {
            open.emplace_back(definition.close, std::move(symbol));
        } else {
            // Not pushed, so definitions nested deeper still find the same last level on the stack
            // and become its children too.
            open.back().second["children"].push_back(std::move(symbol));
        }
    }
    while (!open.empty()) closeOne();
    return top;
}

json TServer::Tokens(const json& params) {
    const TDocument* document = Find(params);
    if (document == nullptr) return {{"data", json::array()}};
    const uint8_t* bytes = document->Code().Bytes();
    // Indexed by byte to save a search for each instruction. A definition marks its character
    // throughout the program, also ahead of where it stands.
    std::array<bool, 256> macro{};
    for (const TDefinition& definition : document->Definitions()) macro[definition.name] = true;

    // A stretch of touching bytes with one type on one line, measured in units of the agreed
    // encoding.
    struct TToken {
        int64_t line;
        int64_t start;
        int64_t length;
        int type;
    };
    std::vector<TToken> tokens;
    const int64_t length = document->Code().Length();
    for (int64_t p = 0; p < length; ++p) {
        const uint8_t c = bytes[p];
        int type = -1;
        switch (document->RoleOf(p)) {
            case TRole::Text: type = kTextType; break;
            case TRole::Name: type = kMacroType; break;
            case TRole::Code: {
                const bool raw = p > 0 && document->RoleOf(p - 1) == TRole::Code &&
                                 bytes[p - 1] == static_cast<uint8_t>(kRawCharacter);
                const auto op = static_cast<TOp>(kCommandOps[c]);
                // A macro's character is coloured as the macro even when it is also a command,
                // except after "_", where the command runs.
                if (macro[c] && !raw) {
                    type = kMacroType;
                } else if (op == TOp::Raw) {
                    type = kRawType;
                } else if (op != TOp::Nop) {
                    // Category values start at 1 and legend indexes at 0.
                    type = static_cast<int>(CategoryOf(op)) - 1;
                }
                break;
            }
        }
        // Characters that do nothing get no token.
        if (type < 0) continue;
        const TRange range = document->CodeRange(p);
        const int64_t units = range.end.character - range.start.character;
        // Under UTF-16 the first byte of a character carries its whole width: quoted é gives 1
        // unit, then 0 for its second byte.
        if (units == 0) continue;
        if (!tokens.empty()) {
            TToken& last = tokens.back();
            // Joins a byte to the token it touches, so three quoted letters send one token of
            // length 3. An uncoloured character between leaves a gap and starts a new one.
            if (last.type == type && last.line == range.start.line &&
                last.start + last.length == range.start.character) {
                last.length += units;
                continue;
            }
        }
        tokens.push_back({range.start.line, range.start.character, units, type});
    }
    json data = json::array();
    int64_t line = 0;
    int64_t start = 0;
    for (const TToken& token : tokens) {
        const int64_t deltaLine = token.line - line;
        data.push_back(deltaLine);
        // The protocol wants each token relative to the one before, and the start only within a
        // line: tokens at 0:2, 0:5 and 3:1 are sent as 0 2, 0 3 and 3 1.
        data.push_back(deltaLine == 0 ? token.start - start : token.start);
        data.push_back(token.length);
        data.push_back(token.type);
        // No modifiers, matching the empty list in the legend.
        data.push_back(0);
        line = token.line;
        start = token.start;
    }
    return {{"data", std::move(data)}};
}

void TServer::Respond(const json& id, json result) {
    _send({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

// The id is null where the message's own could not be read, as JSON-RPC asks.
void TServer::Fail(const json& id, int code, const std::string& message) {
    _send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

// Type 2 is the protocol's warning level.
void TServer::Log(const std::string& message) {
    _send({{"jsonrpc", "2.0"},
           {"method", "window/logMessage"},
           {"params", {{"type", 2}, {"message", message}}}});
}

}  // namespace duostack

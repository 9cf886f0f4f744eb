// Feeds arbitrary bytes to the language server as its standard input would:
// cut into messages by the framing the debug adapter shares, and handed over
// in the batches each read brings. Nothing may crash or hold bytes without
// bound; every request with an id is answered exactly once, and every
// message sent is one a client can take: positions that exist, semantic
// tokens in the legend.
//
// Input layout: the first byte picks how many bytes arrive per read (1 to
// 256, so that headers and bodies are cut everywhere); the rest is the
// stream.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "check.h"
#include "host/framing.h"
#include "lsp/server.h"

namespace duostack {
namespace {

using nlohmann::json;

void CheckPosition(const json& position) {
    FUZZ_CHECK(position.is_object());
    FUZZ_CHECK(position["line"].is_number_integer() && position["line"] >= 0);
    FUZZ_CHECK(position["character"].is_number_integer() && position["character"] >= 0);
}

void CheckRange(const json& range) {
    CheckPosition(range["start"]);
    CheckPosition(range["end"]);
    const auto line = [](const json& p) { return p["line"].get<int64_t>(); };
    const auto character = [](const json& p) { return p["character"].get<int64_t>(); };
    FUZZ_CHECK(line(range["start"]) < line(range["end"]) ||
               (line(range["start"]) == line(range["end"]) &&
                character(range["start"]) <= character(range["end"])));
}

// What every message the server sends must be; answers to requests with an
// id are counted.
void CheckSent(const json& message, size_t legend, size_t& answered) {
    FUZZ_CHECK(message.is_object());
    FUZZ_CHECK(message["jsonrpc"] == "2.0");
    if (message.contains("id")) {
        FUZZ_CHECK(message.contains("result") != message.contains("error"));
        FUZZ_CHECK(message["id"].is_null() || message["id"].is_string() ||
                   message["id"].is_number_integer());
        if (!message["id"].is_null()) ++answered;
        if (message.contains("error")) {
            FUZZ_CHECK(message["error"]["code"].is_number_integer());
            FUZZ_CHECK(message["error"]["message"].is_string());
        }
        const json& result = message.value("result", json());
        if (result.is_object() && result.contains("data")) {
            const json& data = result["data"];
            FUZZ_CHECK(data.is_array() && data.size() % 5 == 0);
            for (size_t i = 0; i < data.size(); i += 5) {
                FUZZ_CHECK(data[i] >= 0 && data[i + 1] >= 0 && data[i + 2] > 0);
                FUZZ_CHECK(data[i + 3] >= 0 && data[i + 3].get<size_t>() < legend);
            }
        }
        if (result.is_object() && result.contains("range")) CheckRange(result["range"]);
    } else {
        FUZZ_CHECK(message["method"].is_string());
        if (message["method"] == "textDocument/publishDiagnostics") {
            for (const json& diagnostic : message["params"]["diagnostics"]) {
                CheckRange(diagnostic["range"]);
                FUZZ_CHECK(diagnostic["message"].is_string());
            }
        }
    }
    // It goes out as text a client can parse back.
    const std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    FUZZ_CHECK(!json::parse(text, nullptr, false).is_discarded());
}

// The answers a batch calls for: one for each message with an id that is a
// number or a string, unless it is a client's answer; none past an exit.
size_t AnswersDue(const std::vector<std::string>& bodies) {
    size_t due = 0;
    for (const std::string& body : bodies) {
        const json message = json::parse(body, nullptr, false);
        if (!message.is_object()) continue;
        const auto id = message.find("id");
        if (id == message.end()) {
            if (message.value("method", json()) == "exit") break;
            continue;
        }
        if (!id->is_string() && !id->is_number_integer()) continue;
        if (!message.contains("method") && (message.contains("result") || message.contains("error"))) {
            continue;
        }
        ++due;
    }
    return due;
}

}  // namespace
}  // namespace duostack

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace duostack;
    if (size == 0) return 0;
    const size_t piece = size_t{data[0]} + 1;
    std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

    const size_t legend = TServer::TokenTypes().size();
    size_t answered = 0;
    TServer server([&](const json& message) { CheckSent(message, legend, answered); });
    TMessageReader reader;
    size_t held = 0;
    std::vector<std::string> bodies;
    while (!stream.empty() && !server.Exited()) {
        const std::string_view bytes = stream.substr(0, piece);
        stream.remove_prefix(bytes.size());
        reader.Add(bytes);
        held += bytes.size();
        // As the server's loop: the messages on each side of a skipped header.
        for (;;) {
            bodies.clear();
            while (auto body = reader.Next()) {
                held = 0;
                FUZZ_CHECK(body->size() <= TMessageReader::kMaxBody);
                bodies.push_back(std::move(*body));
            }
            answered = 0;
            server.Receive(bodies);
            FUZZ_CHECK(answered == AnswersDue(bodies));
            if (server.Exited()) break;
            const std::optional<std::string> skipped = reader.TakeError();
            if (!skipped) break;
            FUZZ_CHECK(!skipped->empty());
        }
        if (reader.Failed()) {
            FUZZ_CHECK(!reader.ErrorText().empty());
            reader.Add(bytes);
            FUZZ_CHECK(!reader.Next());
            break;
        }
        // Bytes that make no message are not kept past a header and a body.
        FUZZ_CHECK(held <= TMessageReader::kMaxHeader + TMessageReader::kMaxBody + piece + 4);
    }
    return 0;
}

// Feeds arbitrary bytes to the debug adapter as its standard input would:
// cut into messages by the framing, parsed, and handled, with the program
// running in slices between them. Nothing may crash, read or grow without
// bound, and every message the adapter sends must be one a client can take.
//
// Input layout: the first byte picks how many bytes arrive per read (1 to
// 256, so that headers and bodies are cut everywhere); the rest is the
// stream. A launch's "program" string is taken as the program's text and
// written to a file of the fuzzer's own, so that launches run real programs
// without reading whatever path the bytes name; "inputFile" is dropped and
// the step limit kept small.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.h"
#include "dap/adapter.h"
#include "host/framing.h"

namespace duostack {
namespace {

using nlohmann::json;

constexpr uint64_t kMaxSteps = 20'000;
constexpr int kAdvancesPerMessage = 4;

// The file launches run, written anew for each.
const std::string& ProgramPath() {
    static const std::string path = [] {
        char name[] = "/tmp/duostack-dap-fuzz-XXXXXX";
        const int fd = mkstemp(name);
        FUZZ_CHECK(fd >= 0);
        close(fd);
        return std::string(name);
    }();
    return path;
}

void Confine(json& message) {
    if (!message.is_object() || message.value("command", json()) != "launch") return;
    auto arguments = message.find("arguments");
    if (arguments == message.end() || !arguments->is_object()) return;
    auto program = arguments->find("program");
    if (program != arguments->end() && program->is_string()) {
        const std::string text = program->get<std::string>();
        if (text != "-") {
            FILE* file = std::fopen(ProgramPath().c_str(), "wb");
            FUZZ_CHECK(file != nullptr);
            std::fwrite(text.data(), 1, text.size(), file);
            std::fclose(file);
            *program = ProgramPath();
        }
    }
    arguments->erase("inputFile");
    auto steps = arguments->find("maxSteps");
    if (steps == arguments->end() || (steps->is_number_unsigned() && *steps > kMaxSteps)) {
        (*arguments)["maxSteps"] = kMaxSteps;
    }
}

// What every message the adapter sends must be.
void CheckSent(const json& message) {
    FUZZ_CHECK(message.is_object());
    FUZZ_CHECK(message.contains("seq") && message["seq"].is_number_integer());
    const json type = message.value("type", json());
    FUZZ_CHECK(type == "response" || type == "event");
    if (type == "response") {
        FUZZ_CHECK(message.contains("request_seq"));
        FUZZ_CHECK(message.contains("success") && message["success"].is_boolean());
        FUZZ_CHECK(message.contains("command"));
    } else {
        FUZZ_CHECK(message.contains("event") && message["event"].is_string());
    }
    // It goes out as text a client can parse back.
    const std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    FUZZ_CHECK(!json::parse(text, nullptr, false).is_discarded());
}

}  // namespace
}  // namespace duostack

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace duostack;
    if (size == 0) return 0;
    const size_t piece = size_t{data[0]} + 1;
    std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

    int64_t lastSeq = 0;
    TAdapter adapter([&lastSeq](const json& message) {
        CheckSent(message);
        const int64_t seq = message["seq"].get<int64_t>();
        FUZZ_CHECK(seq > lastSeq);
        lastSeq = seq;
    });
    TMessageReader reader;
    while (!stream.empty() && !adapter.Disconnected()) {
        const std::string_view bytes = stream.substr(0, piece);
        stream.remove_prefix(bytes.size());
        reader.Add(bytes);
        for (;;) {
            const auto body = reader.Next();
            if (!body) {
                // A broken header is skipped, said once, and reading goes on.
                if (const auto skipped = reader.TakeError()) {
                    FUZZ_CHECK(!skipped->empty());
                    FUZZ_CHECK(!reader.TakeError());
                    continue;
                }
                break;
            }
            FUZZ_CHECK(body->size() <= TMessageReader::kMaxBody);
            json message = json::parse(*body, nullptr, false);
            if (message.is_discarded()) continue;
            Confine(message);
            adapter.Handle(message);
            for (int k = 0; k < kAdvancesPerMessage && adapter.Running(); ++k) adapter.Advance();
            if (adapter.Disconnected()) break;
        }
        if (reader.Failed()) {
            FUZZ_CHECK(!reader.ErrorText().empty());
            reader.Add(bytes);
            FUZZ_CHECK(!reader.Next());
            break;
        }
        // Bytes that make no message are not kept past a header and a body.
        FUZZ_CHECK(reader.Held() <= TMessageReader::kMaxHeader + TMessageReader::kMaxBody + piece + 4);
    }
    return 0;
}

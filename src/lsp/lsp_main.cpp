#include <cstdint>
#include <string>
#include <vector>

#include "host/framing.h"
#include "host/platform.h"
#include "lsp/lsp.h"
#include "lsp/server.h"

namespace duostack {

int LspMain() {
    TFdSink out(1);
    bool writeFailed = false;
    auto send = [&out, &writeFailed](const nlohmann::json& message) {
        // A document's bytes that are no UTF-8 (a name cut from its
        // character) travel as U+FFFD.
        const std::string framed = FrameMessage(
            message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        if (!writeFailed) {
            writeFailed = !out.Write(reinterpret_cast<const uint8_t*>(framed.data()), framed.size());
        }
    };
    TServer server(send);
    TFdSource in(0);
    TMessageReader reader;
    std::string buffer(64 * 1024, '\0');
    std::vector<std::string> bodies;
    for (;;) {
        const size_t n = in.Read(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size());
        // The client closed its end without exit: as if it had sent one.
        if (n == 0) return in.Failed() ? 1 : server.ExitStatus();
        reader.Add(std::string_view(buffer.data(), n));
        // A header that cannot be followed costs its message alone: it is
        // answered, with why, between the messages around it.
        auto answerBroken = [&send](const std::string& why) {
            send({{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", why}}}});
            WriteError("duostack: --lsp: " + why + "\n");
        };
        for (;;) {
            bodies.clear();
            while (std::optional<std::string> body = reader.Next()) bodies.push_back(std::move(*body));
            server.Receive(bodies);
            if (server.Exited()) return writeFailed ? 1 : server.ExitStatus();
            const std::optional<std::string> skipped = reader.TakeError();
            if (!skipped) break;
            answerBroken(*skipped);
        }
        if (reader.Failed()) {
            // A header that never ends: nothing after it can be read.
            answerBroken(reader.ErrorText());
            return 1;
        }
        if (writeFailed) return 1;
    }
}

}  // namespace duostack

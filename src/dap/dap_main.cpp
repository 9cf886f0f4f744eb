#include <cstdint>
#include <string>

#include "dap/adapter.h"
#include "dap/dap.h"
#include "host/framing.h"
#include "host/platform.h"

namespace duostack {

int DapMain() {
    TFdSink out(1);
    bool writeFailed = false;
    TAdapter adapter([&out, &writeFailed](const nlohmann::json& message) {
        // A program may write bytes that are no UTF-8; they travel as U+FFFD.
        const std::string framed = FrameMessage(
            message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        if (!writeFailed) {
            writeFailed = !out.Write(reinterpret_cast<const uint8_t*>(framed.data()), framed.size());
        }
    });
    // What the client sent wrong goes to it and to standard error alike.
    const auto tell = [&adapter](const std::string& text) {
        WriteError("duostack: --dap: " + text + "\n");
        adapter.Notice(text);
    };
    TFdSource in(0);
    TMessageReader reader;
    std::string buffer(64 * 1024, '\0');
    for (;;) {
        // While the program runs, requests are only looked for between two
        // slices; otherwise the adapter waits for the next one.
        if (adapter.Running() ? ReadableNow(0) : WaitReadable(0)) {
            const size_t n = in.Read(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size());
            // The client closed its end: the session is over.
            if (n == 0) return in.Failed() ? 1 : 0;
            reader.Add(std::string_view(buffer.data(), n));
            for (;;) {
                if (const std::optional<std::string> body = reader.Next()) {
                    const nlohmann::json message = nlohmann::json::parse(*body, nullptr, false);
                    if (message.is_discarded() || !message.is_object()) {
                        tell(message.is_discarded() ? "a message that is not JSON was ignored"
                                                    : "a message that is not a JSON object was ignored");
                        continue;
                    }
                    adapter.Handle(message);
                    if (adapter.Disconnected()) return writeFailed ? 1 : 0;
                } else if (const std::optional<std::string> skipped = reader.TakeError()) {
                    tell(*skipped + " was skipped");
                } else {
                    break;
                }
            }
            if (reader.Failed()) {
                WriteError("duostack: --dap: " + reader.ErrorText() + "\n");
                return 1;
            }
        }
        if (writeFailed) return 1;
        adapter.Advance();
    }
}

}  // namespace duostack

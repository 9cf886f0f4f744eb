// The language server behind `duostack --lsp`: the Language Server Protocol
// over JSON-RPC messages, kept apart from the streams so that the tests and
// the fuzzer drive it in memory. Messages come in through Receive as the
// bodies the framing cut out; what goes back leaves through a function.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lsp/document.h"

namespace duostack {

class TServer {
public:
    using TSend = std::function<void(const nlohmann::json&)>;

    // Reported to a client, at most, per document; the rest are counted
    // in one more.
    static constexpr size_t kMaxDiagnostics = 1000;
    // A cancel kept for a request not seen yet; older ones are dropped.
    static constexpr size_t kMaxCancelled = 256;

    explicit TServer(TSend send);

    // Messages that arrived together: cancels among them are taken first,
    // so a request cancelled before it was reached is answered as cancelled.
    void Receive(const std::vector<std::string>& bodies);
    void Receive(std::string_view body) { Receive(std::vector<std::string>{std::string(body)}); }

    bool Exited() const { return _exited; }
    // The process's status per the protocol: 0 after a shutdown, else 1.
    int ExitStatus() const { return _shutdown ? 0 : 1; }

    // The semantic token types, from the table of meaning's categories.
    static std::vector<std::string> TokenTypes();

private:
    struct TOpenDocument {
        std::unique_ptr<TDocument> document;
        nlohmann::json version;
    };

    void Handle(const nlohmann::json& message);
    nlohmann::json Request(const std::string& method, const nlohmann::json& params);
    void Notification(const std::string& method, const nlohmann::json& params);

    nlohmann::json Initialize(const nlohmann::json& params);
    void Open(const nlohmann::json& params);
    void Change(const nlohmann::json& params);
    void Close(const nlohmann::json& params);
    void Publish(const std::string& uri, const TOpenDocument& open);
    nlohmann::json Hover(const nlohmann::json& params);
    nlohmann::json Definition(const nlohmann::json& params);
    nlohmann::json Symbols(const nlohmann::json& params);
    nlohmann::json Tokens(const nlohmann::json& params);

    TDocument* Find(const nlohmann::json& params);
    // The code position at a request's position, or -1.
    int64_t CodeAtRequest(const TDocument& document, const nlohmann::json& params) const;

    void Respond(const nlohmann::json& id, nlohmann::json result);
    void Fail(const nlohmann::json& id, int code, const std::string& message);
    void Log(const std::string& message);

    TSend _send;
    TEncoding _encoding = TEncoding::Utf16;
    bool _initialized = false;
    bool _shutdown = false;
    bool _exited = false;
    std::map<std::string, TOpenDocument> _documents;
    std::set<std::string> _cancelled;  // request ids, as JSON text
    std::vector<std::string> _cancelOrder;
};

}  // namespace duostack

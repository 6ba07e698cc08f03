// Why an import through the Orrery service gave no payload.
#pragma once

#include <string>

namespace bw {

struct ModelPreviewRemoteError {
    enum class Kind {
        service,         // the service replied without bytes; `text` is its error text ("" when none)
        unavailable,     // the remote has no service name
        unreadable,      // the model file cannot be opened for reading
        connection,      // the connection failed, was interrupted or invalidated before a reply
        timeout,         // no reply within the remote's timeout
        invalidPayload,  // the bytes did not decode; reported by the application, never by the remote
    };

    Kind kind = Kind::connection;
    std::string text;

    static ModelPreviewRemoteError service(std::string text) { return {Kind::service, std::move(text)}; }
    static ModelPreviewRemoteError of(Kind kind) { return {kind, {}}; }

    bool operator==(const ModelPreviewRemoteError&) const = default;
};

}  // namespace bw

// The two interfaces between a remote engine and the engine it stands for, in another process
// or behind an in-process loopback: the channel carries the facade's calls out, the sink carries the
// remote engine's callbacks back.
//
// Channel: `attach` exactly once, first, on the thread that creates the facade; every other call on
// the facade's thread, delivered in order, never waiting for the remote engine. `morph` and
// `evaluateTrusted` complete exactly once (false or nothing when the remote end is missing or the
// link fails). An answer for an id the server no longer holds does nothing. `close` is idempotent.
//
// Sink: any thread. `remoteQuery` is synchronous and answers {"error":"dead"} when nobody can.
// `remoteDied` and `remoteDisconnected` may both come, more than once; only the first counts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "WidgetSandbox/engine/SandboxConfig.h"
#include "WidgetSandbox/engine/SandboxEngineDelegate.h"
#include "remote/SandboxRemoteMessages.h"
#include "remote/SandboxRemoteOutcome.h"
#include "WidgetSandbox/protocol/BinaryOps.h"
#include "WidgetSandbox/protocol/WidgetCanvasBatch.h"
#include "WidgetSandbox/runtime/QuickJSBackend.h"

namespace bw {

class SandboxRemoteSink {
public:
    virtual ~SandboxRemoteSink() = default;

    BW_ENGINE_TO_HOST_MESSAGES(BW_REMOTE_PURE_VIRTUAL)
    BW_ENGINE_TO_HOST_QUERIES(BW_REMOTE_QUERY_PURE_VIRTUAL)
    virtual void remoteDisconnected() = 0;
};

class SandboxRemoteChannel {
public:
    virtual ~SandboxRemoteChannel() = default;

    virtual void attach(const std::shared_ptr<SandboxRemoteSink>& sink) = 0;
    BW_HOST_TO_ENGINE_MESSAGES(BW_REMOTE_PURE_VIRTUAL)
    BW_HOST_TO_ENGINE_FLAG_MESSAGES(BW_REMOTE_FLAG_PURE_VIRTUAL)
    BW_HOST_TO_ENGINE_CALLS(BW_REMOTE_CALL_PURE_VIRTUAL)
    virtual void close() = 0;
};

// Makes the channel of a new remote engine for its features and backend.
using SandboxRemoteChannelFactory =
    std::function<std::shared_ptr<SandboxRemoteChannel>(const std::set<std::string>&, QuickJSBackend)>;

}  // namespace bw

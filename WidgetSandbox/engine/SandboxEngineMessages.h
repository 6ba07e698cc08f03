// What an engine reports to its owner, each message declared once: the delegate's method (with its
// default), and, for a message that also crosses to a remote engine's host, the sink's method, the
// name of its selector constant, the selector and the arguments as they travel. The delegate is
// expanded from this table here; the remote link's sink, senders, receivers and selector table are
// expanded from it in `remote/`. Adding a message is a row here and its handlers.
//
// Rows, in the link's order:
//   SAME(X, delegate method, default, sink method, constant, selector, (parameters), (names)):
//     the same arguments on both sides.
//   CODED(X, delegate method, default, (parameters), (names), sink method, constant, selector,
//         (link parameters), (link names)): the engine's arguments travel in another form; the
//     server and the client convert them.
//   LOCAL(X, delegate method, default, (parameters), (names)): never crosses the link.
// Defaults: `abstract` (every owner answers it), `ignored` (does nothing), `defined` (in
// SandboxEngineDelegate.cpp). Delegate methods take the engine first, then the parameters.
//
// Defaults worth knowing: `engineOpsWithCanvas` expands the canvas placeholders, then calls
// `engineOps`; `engineBinaryOps` decodes with the engine's intern table into op JSON, then calls
// `engineOpsWithCanvas`; `engineRequest` and `engineWallet` settle as unsupported at once (an owner
// settles each completion exactly once, from any thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "WidgetSandbox/engine/SandboxConfig.h"
#include "WidgetSandbox/engine/WidgetRequestCompletion.h"
#include "WidgetSandbox/protocol/BinaryOps.h"
#include "WidgetSandbox/protocol/SdkPolicyStorage.h"
#include "WidgetSandbox/protocol/WalletCall.h"
#include "WidgetSandbox/protocol/WidgetAction.h"
#include "WidgetSandbox/protocol/WidgetCanvasBatch.h"
#include "WidgetSandbox/protocol/WidgetResizeAnchor.h"

#define BW_ENGINE_MESSAGE_TABLE(SAME, CODED, LOCAL, X)                                                                \
    SAME(X, engineTaskStarted, ignored, remoteTaskStarted, taskStarted, "taskStarted", (), ())                         \
    SAME(X, engineTaskCompleted, ignored, remoteTaskCompleted, taskCompleted, "taskCompleted", (), ())                 \
    LOCAL(X, engineOps, abstract, (const std::string& ops), (ops))                                                     \
    SAME(X, engineOpsWithCanvas, defined, remoteOps, ops, "ops:canvas:",                                               \
         (const std::string& ops, const StagedCanvasBatches& canvas), (ops, canvas))                                   \
    SAME(X, engineBinaryOps, defined, remoteBinaryOps, binaryOps, "binaryOpsWithWords:strings:canvas:",                \
         (const BinaryOpsPayload& payload, const StagedCanvasBatches& canvas), (payload, canvas))                      \
    SAME(X, engineListen, abstract, remoteListen, listen, "listen:", (const std::string& text), (text))                \
    SAME(X, enginePreventDefault, abstract, remotePreventDefault, preventDefault, "preventDefault:",                    \
         (const std::string& text), (text))                                                                            \
    SAME(X, engineAnim, ignored, remoteAnim, anim, "anim:", (const std::string& text), (text))                         \
    SAME(X, engineRequestsFrame, abstract, remoteRequestsFrame, requestsFrame, "requestsFrame", (), ())                \
    SAME(X, engineLog, abstract, remoteLog, log, "log:text:", (const std::string& level, const std::string& text),     \
         (level, text))                                                                                                \
    SAME(X, engineDiag, abstract, remoteDiag, diag, "diag:detail:",                                                    \
         (const std::string& kind, const std::string& detail), (kind, detail))                                         \
    SAME(X, engineBridge, abstract, remoteBridge, bridge, "bridge:args:",                                              \
         (const std::string& method, const std::string& argsJson), (method, argsJson))                                 \
    SAME(X, engineCopyText, ignored, remoteCopyText, copyText, "copyText:", (const std::string& text), (text))         \
    CODED(X, engineRequest, defined, (const WidgetRequest& request, WidgetRequestCompletion respond),                  \
          (request, respond), remoteRequest, request, "request:data:wallet:",                                          \
          (int64_t id, const std::string& data, bool wallet), (id, data, wallet))                                      \
    CODED(X, engineWallet, defined, (const WalletCall& call, WidgetRequestCompletion respond), (call, respond),        \
          remoteWallet, wallet, "wallet:payload:", (int64_t id, const std::vector<uint8_t>& payload), (id, payload))   \
    CODED(X, engineStorageCommit, ignored, (const SdkPolicy::StorageCommit& commit), (commit), remoteStorage,          \
          storage, "storage:", (const std::string& commitJson), (commitJson))                                          \
    CODED(X, engineResizeAnchor, ignored, (WidgetResizeAnchor anchor), (anchor), remoteResizeAnchor, resizeAnchor,     \
          "resizeAnchor:", (const std::string& anchor), (anchor))                                                      \
    SAME(X, engineWatchesPublicData, ignored, remoteWatchesPublicData, watchesPublicData, "watchesPublicData:",        \
         (bool watches), (watches))                                                                                    \
    SAME(X, engineLoaded, abstract, remoteLoaded, loaded, "loaded", (), ())                                            \
    SAME(X, engineStats, abstract, remoteStats, stats, "stats:", (const SandboxStats& stats), (stats))                 \
    SAME(X, engineDied, abstract, remoteDied, died, "died:", (const std::string& reason), (reason))                    \
    LOCAL(X, engineAction, ignored, (const WidgetAction& action), (action))

// The messages that block the engine's thread until the owner answers (the owner bounds its own
// wait): ROW(X, delegate method, sink method, constant, selector, (parameters), (names), reply,
// answer when nobody can).
#define BW_ENGINE_QUERY_TABLE(ROW, X)                                                                                 \
    ROW(X, engineQuery, remoteQuery, query, "query:reply:", (const std::string& query), (query), LayoutQueryAnswer,   \
        (LayoutQueryAnswer{std::string(deadQueryAnswer), std::nullopt}))

// Views of the tables: every row as the delegate sees it, X(delegate method, default,
// (parameters), (names)), and each query as X(delegate method, (parameters), reply); the rows that
// cross with the same arguments as X(delegate method, sink method, (parameters), (names)), and the
// converted ones as X(delegate method, (parameters)).
#define BW_ENGINE_DELEGATE_MESSAGES(X) \
    BW_ENGINE_MESSAGE_TABLE(BW_ENGINE_ROW_SAME_AS_DELEGATE, BW_ENGINE_ROW_CODED_AS_DELEGATE, BW_ENGINE_ROW_AS_DELEGATE, X)
#define BW_ENGINE_FORWARDED_MESSAGES(X) \
    BW_ENGINE_MESSAGE_TABLE(BW_ENGINE_ROW_SAME_AS_FORWARD, BW_ENGINE_ROW_SKIP, BW_ENGINE_ROW_SKIP, X)
#define BW_ENGINE_CONVERTED_MESSAGES(X) \
    BW_ENGINE_MESSAGE_TABLE(BW_ENGINE_ROW_SKIP, BW_ENGINE_ROW_CODED_AS_CONVERTED, BW_ENGINE_ROW_SKIP, X)

#define BW_ENGINE_ROW_SAME_AS_DELEGATE(X, method, byDefault, sink, constant, selector, params, names) \
    X(method, byDefault, params, names)
#define BW_ENGINE_ROW_CODED_AS_DELEGATE(X, method, byDefault, params, names, ...) X(method, byDefault, params, names)
#define BW_ENGINE_ROW_AS_DELEGATE(X, method, byDefault, params, names) X(method, byDefault, params, names)
#define BW_ENGINE_ROW_SAME_AS_FORWARD(X, method, byDefault, sink, constant, selector, params, names) \
    X(method, sink, params, names)
#define BW_ENGINE_ROW_CODED_AS_CONVERTED(X, method, byDefault, params, names, ...) X(method, params)
#define BW_ENGINE_ROW_SKIP(...)
#define BW_ENGINE_DELEGATE_QUERIES(X) BW_ENGINE_QUERY_TABLE(BW_ENGINE_QUERY_AS_DELEGATE, X)
#define BW_ENGINE_QUERY_AS_DELEGATE(X, method, sink, constant, selector, params, names, Reply, fallback) \
    X(method, params, Reply)

// A parameter list with the engine in front, named or not.
#define BW_WITH_ENGINE(...) (SandboxEngine & engine __VA_OPT__(, ) __VA_ARGS__)
#define BW_WITH_ANY_ENGINE(...) (SandboxEngine & __VA_OPT__(, ) __VA_ARGS__)

namespace bw {

class SandboxEngine;

// The host's answer to a layout query: the text for the script and an optional binary part that
// the script may fetch once.
struct LayoutQueryAnswer {
    std::string json;
    std::optional<std::vector<uint8_t>> binary;
    bool operator==(const LayoutQueryAnswer&) const = default;
};

// What a query gets when nobody can answer it.
inline constexpr std::string_view deadQueryAnswer = R"({"error":"dead"})";

// Lets a default that does nothing name its parameters.
template <typename... A>
constexpr void ignoreArguments(const A&...) {}

}  // namespace bw

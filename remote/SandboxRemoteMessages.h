// The messages between a remote engine and the engine it stands for, each declared once: the
// method on the sink (engine to host) or the channel (host to engine), the name of its selector
// constant, the selector on the Strandel link, its parameters and their names. The sink and
// channel interfaces, the senders over the link, the loopback, the receivers' dispatch and the
// link's method tables are expanded from these rows; their arguments travel as `SandboxRemoteWire`
// codes them. Adding a message is a row here and its handlers.
//
// Written out where they are used: the messages with a reply (open, the layout query, morph,
// evaluate), the press pair (one selector with a flag), and what never crosses the link (attach,
// close, the loss of the link).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "WidgetSandbox/engine/SandboxConfig.h"
#include "WidgetSandbox/protocol/BinaryOps.h"
#include "WidgetSandbox/protocol/WidgetCanvasBatch.h"
#include "remote/SandboxRemoteOutcome.h"

// X(method, constant, selector, (parameters), (names))
#define BW_ENGINE_TO_HOST_MESSAGES(X)                                                                                 \
    X(remoteTaskStarted, taskStarted, "taskStarted", (), ())                                                          \
    X(remoteTaskCompleted, taskCompleted, "taskCompleted", (), ())                                                    \
    X(remoteOps, ops, "ops:canvas:", (const std::string& ops, const StagedCanvasBatches& canvas), (ops, canvas))      \
    X(remoteBinaryOps, binaryOps, "binaryOpsWithWords:strings:canvas:",                                              \
      (const BinaryOpsPayload& payload, const StagedCanvasBatches& canvas), (payload, canvas))                        \
    X(remoteListen, listen, "listen:", (const std::string& text), (text))                                             \
    X(remotePreventDefault, preventDefault, "preventDefault:", (const std::string& text), (text))                     \
    X(remoteAnim, anim, "anim:", (const std::string& text), (text))                                                   \
    X(remoteRequestsFrame, requestsFrame, "requestsFrame", (), ())                                                    \
    X(remoteLog, log, "log:text:", (const std::string& level, const std::string& text), (level, text))                \
    X(remoteDiag, diag, "diag:detail:", (const std::string& kind, const std::string& detail), (kind, detail))         \
    X(remoteBridge, bridge, "bridge:args:", (const std::string& method, const std::string& argsJson),                 \
      (method, argsJson))                                                                                             \
    X(remoteCopyText, copyText, "copyText:", (const std::string& text), (text))                                       \
    X(remoteRequest, request, "request:data:wallet:", (int64_t id, const std::string& data, bool wallet),             \
      (id, data, wallet))                                                                                             \
    X(remoteWallet, wallet, "wallet:payload:", (int64_t id, const std::vector<uint8_t>& payload), (id, payload))      \
    X(remoteStorage, storage, "storage:", (const std::string& commitJson), (commitJson))                              \
    X(remoteResizeAnchor, resizeAnchor, "resizeAnchor:", (const std::string& anchor), (anchor))                       \
    X(remoteWatchesPublicData, watchesPublicData, "watchesPublicData:", (bool watches), (watches))                    \
    X(remoteLoaded, loaded, "loaded", (), ())                                                                         \
    X(remoteStats, stats, "stats:", (const SandboxStats& stats), (stats))                                             \
    X(remoteDied, died, "died:", (const std::string& reason), (reason))

#define BW_HOST_TO_ENGINE_MESSAGES(X)                                                                                 \
    X(prewarm, prewarm, "prewarm", (), ())                                                                            \
    X(start, start, "startWithHtml:config:", (const std::string& html, const SandboxConfig& config), (html, config))  \
    X(event, event, "event:", (const std::string& json), (json))                                                      \
    X(activationEvent, activationEvent, "activationEvent:gesture:", (const std::string& json, int64_t gesture),       \
      (json, gesture))                                                                                                \
    X(frame, frame, "frame:", (double time), (time))                                                                  \
    X(viewport, viewport, "viewportWithWidth:height:dpr:", (double innerWidth, double innerHeight, double dpr),       \
      (innerWidth, innerHeight, dpr))                                                                                 \
    X(resize, resize, "resize:", (const std::string& entriesJson), (entriesJson))                                     \
    X(theme, theme, "theme:params:", (const std::string& theme, const StringMap& params), (theme, params))            \
    X(contentSafeArea, contentSafeArea, "contentSafeArea:", (const WidgetContentSafeArea& area), (area))              \
    X(setData, setData, "setData:", (const WidgetData& data), (data))                                                 \
    X(setVisible, setVisible, "setVisible:", (bool visible), (visible))                                               \
    X(stop, stop, "stop:", (const std::string& reason), (reason))                                                     \
    X(answer, answer, "answerWithRequest:outcome:", (int64_t request, const SandboxRemoteOutcome& outcome),           \
      (request, outcome))                                                                                             \
    X(collectGarbage, collectGarbage, "collectGarbage", (), ())

// Expansions shared by the tables' users.
#define BW_REMOTE_PURE_VIRTUAL(method, constant, selector, params, names) virtual void method params = 0;
#define BW_REMOTE_OVERRIDE(method, constant, selector, params, names) void method params override;
#define BW_REMOTE_SELECTOR(method, constant, selector, params, names) \
    inline constexpr std::string_view constant = selector;
// A sink or channel that hands each message to `target()` when it has one.
#define BW_REMOTE_FORWARD(method, constant, selector, params, names) \
    void method params override {                                    \
        if (auto to = target()) to->method names;                    \
    }

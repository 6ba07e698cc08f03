// The messages between a remote engine and the engine it stands for, each declared once: the
// method on the sink (engine to host) or the channel (host to engine), the name of its selector
// constant, the selector on the Strandel link, its parameters and their names, and for a message
// with a reply the reply and what it is when nobody can answer. The engine-to-host rows are the
// engine's own table (`SandboxEngineMessages.h`), seen from the link; the host-to-engine rows are
// here. The sink and channel interfaces, the senders over the link, the loopback, the receivers'
// dispatch and the link's method tables are expanded from these rows; their arguments and replies
// travel as `SandboxRemoteWire` codes them. Adding a message is a row and its handlers.
//
// What never crosses the link is written out where it is used: attach, close, the loss of the link.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "WidgetSandbox/engine/SandboxConfig.h"
#include "WidgetSandbox/engine/SandboxEngineMessages.h"
#include "WidgetSandbox/protocol/BinaryOps.h"
#include "WidgetSandbox/protocol/WidgetCanvasBatch.h"
#include "remote/SandboxRemoteOutcome.h"

// X(method, constant, selector, (parameters), (names))
#define BW_ENGINE_TO_HOST_MESSAGES(X) \
    BW_ENGINE_MESSAGE_TABLE(BW_REMOTE_ROW_SAME_AS_LINK, BW_REMOTE_ROW_CODED_AS_LINK, BW_ENGINE_ROW_SKIP, X)
#define BW_REMOTE_ROW_SAME_AS_LINK(X, method, byDefault, sink, constant, selector, params, names) \
    X(sink, constant, selector, params, names)
#define BW_REMOTE_ROW_CODED_AS_LINK(X, method, byDefault, params, names, sink, constant, selector, linkParams, \
                                    linkNames)                                                                \
    X(sink, constant, selector, linkParams, linkNames)

// X(method, constant, selector, (parameters), (names), reply, answer when nobody can): the sink
// answers at once, blocking its caller.
#define BW_ENGINE_TO_HOST_QUERIES(X) BW_ENGINE_QUERY_TABLE(BW_REMOTE_QUERY_ROW, X)
#define BW_REMOTE_QUERY_ROW(X, method, sink, constant, selector, params, names, Reply, fallback) \
    X(sink, constant, selector, params, names, Reply, fallback)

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

// One selector whose flag picks one of two channel methods: X(method when true, method when false,
// constant, selector).
#define BW_HOST_TO_ENGINE_FLAG_MESSAGES(X) X(pressBegan, pressEnded, press, "pressWithBegan:")

// X(method, constant, selector, (parameters), (names), reply, answer when nobody can): the channel
// completes each exactly once, with the fallback when the remote end is missing or the link fails.
#define BW_HOST_TO_ENGINE_CALLS(X)                                                                      \
    X(morph, morph, "morph:reply:", (const std::string& html), (html), bool, false)                     \
    X(evaluateTrusted, evaluate, "evaluate:reply:", (const std::string& source), (source),              \
      std::optional<std::string>, std::nullopt)

// The link's own call, made by the client's attach and answered by the service's session (not a
// channel method): none, or why the service refuses.
#define BW_LINK_OPEN_CALL(X)                                                                         \
    X(open, open, "openWithFeatures:backend:reply:",                                                 \
      (const std::string& features, const std::string& backend), (features, backend),                \
      std::optional<std::string>, std::nullopt)

// A parameter list with a completion for the reply at its end.
#define BW_WITH_COMPLETION(Reply, params) (BW_REMOTE_UNPAREN params, std::function<void(Reply)> completion)

// Expansions shared by the tables' users.
#define BW_REMOTE_PURE_VIRTUAL(method, constant, selector, params, names) virtual void method params = 0;
#define BW_REMOTE_OVERRIDE(method, constant, selector, params, names) void method params override;
#define BW_REMOTE_SELECTOR(method, constant, selector, params, names) \
    inline constexpr std::string_view constant = selector;
#define BW_REMOTE_REPLY_SELECTOR(method, constant, selector, params, names, Reply, fallback) \
    inline constexpr std::string_view constant = selector;
#define BW_REMOTE_FLAG_SELECTOR(whenTrue, whenFalse, constant, selector) \
    inline constexpr std::string_view constant = selector;
#define BW_REMOTE_QUERY_PURE_VIRTUAL(method, constant, selector, params, names, Reply, fallback) \
    virtual Reply method params = 0;
#define BW_REMOTE_QUERY_OVERRIDE(method, constant, selector, params, names, Reply, fallback) \
    Reply method params override;
#define BW_REMOTE_CALL_PURE_VIRTUAL(method, constant, selector, params, names, Reply, fallback) \
    virtual void method BW_WITH_COMPLETION(Reply, params) = 0;
#define BW_REMOTE_CALL_OVERRIDE(method, constant, selector, params, names, Reply, fallback) \
    void method BW_WITH_COMPLETION(Reply, params) override;
#define BW_REMOTE_FLAG_PURE_VIRTUAL(whenTrue, whenFalse, constant, selector) \
    virtual void whenTrue() = 0;                                             \
    virtual void whenFalse() = 0;
#define BW_REMOTE_FLAG_OVERRIDE(whenTrue, whenFalse, constant, selector) \
    void whenTrue() override;                                            \
    void whenFalse() override;
#define BW_REMOTE_UNPAREN(...) __VA_ARGS__
// A sink or channel that hands each message to `target()` when it has one; a call without one
// completes with its fallback.
#define BW_REMOTE_FORWARD(method, constant, selector, params, names) \
    void method params override {                                    \
        if (auto to = target()) to->method names;                    \
    }
#define BW_REMOTE_FLAG_FORWARD(whenTrue, whenFalse, constant, selector) \
    void whenTrue() override {                                          \
        if (auto to = target()) to->whenTrue();                         \
    }                                                                   \
    void whenFalse() override {                                         \
        if (auto to = target()) to->whenFalse();                        \
    }
#define BW_REMOTE_CALL_FORWARD(method, constant, selector, params, names, Reply, fallback) \
    void method BW_WITH_COMPLETION(Reply, params) override {                             \
        auto to = target();                                                              \
        if (!to) return completion(fallback);                                            \
        to->method(BW_REMOTE_UNPAREN names, std::move(completion));                      \
    }

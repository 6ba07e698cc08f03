// The protocol of the hostile service: a service whose code has been taken over, trying the
// escapes and attacks on its client that the sandbox and the IPC layer must stop.
#pragma once

#include <memory>

#include "ipc/Interface.h"

namespace bw::ipc::test {

inline constexpr const char* hostileServiceName = "org.bw.tests.HostileService";
// The same service, with a wall-clock limit of 3 s, an idle limit of 1 s and a memory limit of
// 256 MiB in its Info.json.
inline constexpr const char* limitedServiceName = "org.bw.tests.LimitedService";

inline std::shared_ptr<const Interface> hostileServiceInterface() {
    static auto interface = Interface::make(
        "HostileServiceXPC",
        {
            // "<attempt> [argument]": 0 when the attempt got through, else the errno that stopped it.
            MethodSignature::withReply("attempt:reply:", {Arg::text}, {Arg::int64}),
            // "<fact> [argument]": what the service sees.
            MethodSignature::withReply("report:reply:", {Arg::text}, {Arg::text}),
            // "<attempt>" on a file the client handed over: 0 when it got through, else the errno.
            MethodSignature::withReply("attemptOnFile:reply:", {Arg::text, Arg::file}, {Arg::int64}),
            // Answers with a sealed memfd of a gibibyte that is all hole.
            MethodSignature::withReply("sparseText:", {}, {Arg::text}),
            // Puts as many descriptors in flight as it can; answers how many.
            MethodSignature::withReply("fillInFlight:", {}, {Arg::int64}),
            // This connection is never read again.
            MethodSignature::message("stopReading"),
            // The control socket is never read again after the next connection.
            MethodSignature::message("stopAccepting"),
            // From now on this connection is emptied every so many milliseconds and never answered:
            // never hung, never done.
            MethodSignature::message("readSlowly:", {Arg::int64}),
            // Sends calls of the selector (each with one text) as fast as the client takes them,
            // reading as "readSlowly:" does.
            MethodSignature::message("flood:", {Arg::text, Arg::int64}),
            // Anything to send; dropped.
            MethodSignature::message("sink:", {Arg::data}),
        });
    return interface;
}

// What a hostile service's "flood:" may ask of a client that exports it.
inline std::shared_ptr<const Interface> hostileClientInterface() {
    static auto interface =
        Interface::make("HostileClientXPC", {MethodSignature::withReply("ask:reply:", {Arg::text}, {Arg::text})});
    return interface;
}

}  // namespace bw::ipc::test

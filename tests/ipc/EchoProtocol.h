// The protocol of the echo service that the IPC tests launch for real.
#pragma once

#include <memory>

#include "ipc/Interface.h"

namespace bw::ipc::test {

inline constexpr const char* echoServiceName = "org.bw.tests.EchoService";

inline std::shared_ptr<const Interface> echoServiceInterface() {
    static auto interface = Interface::make(
        "EchoServiceXPC",
        {
            MethodSignature::withReply("echo:data:reply:", {Arg::optionalText, Arg::optionalData},
                                       {Arg::optionalText, Arg::optionalData}),
            MethodSignature::withReply("echoData:reply:", {Arg::data}, {Arg::data}),
            MethodSignature::message("count:", {Arg::int64}),
            MethodSignature::withReply("countSummary:", {}, {Arg::int64, Arg::boolean}),
            MethodSignature::withReply("readFile:reply:", {Arg::file}, {Arg::text}),
            // home listable, errno of an AF_INET socket (0: created), bundle readable, self-check
            MethodSignature::withReply("probe:", {}, {Arg::boolean, Arg::int64, Arg::boolean, Arg::boolean}),
            // errno of connecting to a named stream socket (0: connected)
            MethodSignature::withReply("connectTo:reply:", {Arg::text}, {Arg::int64}),
            // errno of pushing a byte into the input of the passed terminal (0: pushed)
            MethodSignature::withReply("injectInput:reply:", {Arg::file}, {Arg::int64}),
            // errno of finding the user's kernel keyring (0: found)
            MethodSignature::withReply("keyring:", {}, {Arg::int64}),
            // whether the process holds any capability (effective, permitted, bounding or ambient)
            MethodSignature::withReply("capabilities:", {}, {Arg::int64}),
            MethodSignature::withReply("hang:", {}, {}),
            MethodSignature::message("exit:", {Arg::int64}),
            MethodSignature::message("invalidateConnection"),
        });
    return interface;
}

inline std::shared_ptr<const Interface> echoClientInterface() {
    static auto interface = Interface::make("EchoClientXPC", {MethodSignature::message("hanging")});
    return interface;
}

}  // namespace bw::ipc::test

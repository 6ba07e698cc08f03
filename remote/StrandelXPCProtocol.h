// The two message tables of the Strandel link: what the client sends the service (18 messages) and
// what the service sends back (21), from the remote engine's message tables. Anything that does not match them ends the connection.
#pragma once

#include <memory>
#include <string_view>

#include "ipc/Interface.h"
#include "remote/SandboxRemoteMessages.h"

namespace bw::StrandelXPCInterface {

std::shared_ptr<const ipc::Interface> service();
std::shared_ptr<const ipc::Interface> client();

namespace Service {
BW_HOST_TO_ENGINE_MESSAGES(BW_REMOTE_SELECTOR)
inline constexpr std::string_view open = "openWithFeatures:backend:reply:";
inline constexpr std::string_view press = "pressWithBegan:";
inline constexpr std::string_view morph = "morph:reply:";
inline constexpr std::string_view evaluate = "evaluate:reply:";
}  // namespace Service

namespace Client {
BW_ENGINE_TO_HOST_MESSAGES(BW_REMOTE_SELECTOR)
inline constexpr std::string_view query = "query:reply:";
}  // namespace Client

}  // namespace bw::StrandelXPCInterface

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
BW_HOST_TO_ENGINE_FLAG_MESSAGES(BW_REMOTE_FLAG_SELECTOR)
BW_HOST_TO_ENGINE_CALLS(BW_REMOTE_REPLY_SELECTOR)
BW_LINK_OPEN_CALL(BW_REMOTE_REPLY_SELECTOR)
}  // namespace Service

namespace Client {
BW_ENGINE_TO_HOST_MESSAGES(BW_REMOTE_SELECTOR)
BW_ENGINE_TO_HOST_QUERIES(BW_REMOTE_REPLY_SELECTOR)
}  // namespace Client

}  // namespace bw::StrandelXPCInterface

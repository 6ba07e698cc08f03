// The two message tables of the Strandel link: what the client sends the service (18 messages) and
// what the service sends back (21). Anything that does not match them ends the connection.
#pragma once

#include <memory>
#include <string_view>

#include "ipc/Interface.h"

namespace bw::StrandelXPCInterface {

std::shared_ptr<const ipc::Interface> service();
std::shared_ptr<const ipc::Interface> client();

namespace Service {
inline constexpr std::string_view open = "openWithFeatures:backend:reply:";
inline constexpr std::string_view prewarm = "prewarm";
inline constexpr std::string_view start = "startWithHtml:config:";
inline constexpr std::string_view event = "event:";
inline constexpr std::string_view activationEvent = "activationEvent:gesture:";
inline constexpr std::string_view frame = "frame:";
inline constexpr std::string_view viewport = "viewportWithWidth:height:dpr:";
inline constexpr std::string_view resize = "resize:";
inline constexpr std::string_view theme = "theme:params:";
inline constexpr std::string_view contentSafeArea = "contentSafeArea:";
inline constexpr std::string_view setData = "setData:";
inline constexpr std::string_view setVisible = "setVisible:";
inline constexpr std::string_view press = "pressWithBegan:";
inline constexpr std::string_view stop = "stop:";
inline constexpr std::string_view answer = "answerWithRequest:outcome:";
inline constexpr std::string_view morph = "morph:reply:";
inline constexpr std::string_view evaluate = "evaluate:reply:";
inline constexpr std::string_view collectGarbage = "collectGarbage";
}  // namespace Service

namespace Client {
inline constexpr std::string_view taskStarted = "taskStarted";
inline constexpr std::string_view taskCompleted = "taskCompleted";
inline constexpr std::string_view ops = "ops:canvas:";
inline constexpr std::string_view binaryOps = "binaryOpsWithWords:strings:canvas:";
inline constexpr std::string_view query = "query:reply:";
inline constexpr std::string_view listen = "listen:";
inline constexpr std::string_view preventDefault = "preventDefault:";
inline constexpr std::string_view anim = "anim:";
inline constexpr std::string_view requestsFrame = "requestsFrame";
inline constexpr std::string_view log = "log:text:";
inline constexpr std::string_view diag = "diag:detail:";
inline constexpr std::string_view bridge = "bridge:args:";
inline constexpr std::string_view copyText = "copyText:";
inline constexpr std::string_view request = "request:data:wallet:";
inline constexpr std::string_view wallet = "wallet:payload:";
inline constexpr std::string_view storage = "storage:";
inline constexpr std::string_view resizeAnchor = "resizeAnchor:";
inline constexpr std::string_view watchesPublicData = "watchesPublicData:";
inline constexpr std::string_view loaded = "loaded";
inline constexpr std::string_view stats = "stats:";
inline constexpr std::string_view died = "died:";
}  // namespace Client

}  // namespace bw::StrandelXPCInterface

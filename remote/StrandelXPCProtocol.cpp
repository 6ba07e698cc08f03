#include "remote/StrandelXPCProtocol.h"

namespace bw::StrandelXPCInterface {

namespace {

using ipc::MethodSignature;
namespace Arg = ipc::Arg;

std::string s(std::string_view selector) { return std::string(selector); }

}  // namespace

std::shared_ptr<const ipc::Interface> service() {
    static const auto table = ipc::Interface::make(
        "StrandelServiceXPC",
        {
            MethodSignature::withReply(s(Service::open), {Arg::text, Arg::text}, {Arg::optionalText}),
            MethodSignature::message(s(Service::prewarm)),
            MethodSignature::message(s(Service::start), {Arg::text, Arg::data}),
            MethodSignature::message(s(Service::event), {Arg::text}),
            MethodSignature::message(s(Service::activationEvent), {Arg::text, Arg::int64}),
            MethodSignature::message(s(Service::frame), {Arg::real}),
            MethodSignature::message(s(Service::viewport), {Arg::real, Arg::real, Arg::real}),
            MethodSignature::message(s(Service::resize), {Arg::text}),
            MethodSignature::message(s(Service::theme), {Arg::text, Arg::data}),
            MethodSignature::message(s(Service::contentSafeArea), {Arg::data}),
            MethodSignature::message(s(Service::setData), {Arg::data}),
            MethodSignature::message(s(Service::setVisible), {Arg::boolean}),
            MethodSignature::message(s(Service::press), {Arg::boolean}),
            MethodSignature::message(s(Service::stop), {Arg::text}),
            MethodSignature::message(s(Service::answer), {Arg::int64, Arg::data}),
            MethodSignature::withReply(s(Service::morph), {Arg::text}, {Arg::boolean}),
            MethodSignature::withReply(s(Service::evaluate), {Arg::text}, {Arg::optionalText}),
            MethodSignature::message(s(Service::collectGarbage)),
        });
    return table;
}

std::shared_ptr<const ipc::Interface> client() {
    static const auto table = ipc::Interface::make(
        "StrandelClientXPC",
        {
            MethodSignature::message(s(Client::taskStarted)),
            MethodSignature::message(s(Client::taskCompleted)),
            MethodSignature::message(s(Client::ops), {Arg::text, Arg::optionalData}),
            MethodSignature::message(s(Client::binaryOps), {Arg::data, Arg::data, Arg::optionalData}),
            MethodSignature::withReply(s(Client::query), {Arg::text}, {Arg::text, Arg::optionalData}),
            MethodSignature::message(s(Client::listen), {Arg::text}),
            MethodSignature::message(s(Client::preventDefault), {Arg::text}),
            MethodSignature::message(s(Client::anim), {Arg::text}),
            MethodSignature::message(s(Client::requestsFrame)),
            MethodSignature::message(s(Client::log), {Arg::text, Arg::text}),
            MethodSignature::message(s(Client::diag), {Arg::text, Arg::text}),
            MethodSignature::message(s(Client::bridge), {Arg::text, Arg::text}),
            MethodSignature::message(s(Client::copyText), {Arg::text}),
            MethodSignature::message(s(Client::request), {Arg::int64, Arg::text, Arg::boolean}),
            MethodSignature::message(s(Client::wallet), {Arg::int64, Arg::data}),
            MethodSignature::message(s(Client::storage), {Arg::text}),
            MethodSignature::message(s(Client::resizeAnchor), {Arg::text}),
            MethodSignature::message(s(Client::watchesPublicData), {Arg::boolean}),
            MethodSignature::message(s(Client::loaded)),
            MethodSignature::message(s(Client::stats), {Arg::data}),
            MethodSignature::message(s(Client::died), {Arg::text}),
        });
    return table;
}

}  // namespace bw::StrandelXPCInterface

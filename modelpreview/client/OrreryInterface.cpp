/*
 * Builds the one-method interface description from the header's constants, so both ends share one
 * selector and argument order.
 */
#include "modelpreview/client/OrreryInterface.h"

namespace bw::OrreryInterface {

std::shared_ptr<const ipc::Interface> make() {
    using namespace ipc;
    // Both reply values are optional, since an answer carries either payload bytes or an error
    // name.
    return Interface::make(std::string(protocolName),
                           {MethodSignature::withReply(std::string(importSelector), {Arg::file, Arg::text},
                                                       {Arg::optionalData, Arg::optionalText})});
}

}  // namespace bw::OrreryInterface

// The contract between the client and the Orrery service: one method, importModel:fileExtension:reply:,
// taking the model file (open for reading) and its extension without the dot, and answering the
// payload bytes or the case name of the service's error.
#pragma once

#include <memory>
#include <string_view>

#include "ipc/Interface.h"

namespace bw::OrreryInterface {

// The service bundle's name inside "Contents/XPCServices".
inline constexpr std::string_view bundleName = "Orrery.xpc";
inline constexpr std::string_view protocolName = "OrreryProtocol";
inline constexpr std::string_view importSelector = "importModel:fileExtension:reply:";
// How long the client waits for a reply, and the service's watchdog, in seconds.
inline constexpr double clientTimeout = 30;
inline constexpr double serviceTimeout = 20;

// The service exports it; the client's connection uses it as its remote interface.
std::shared_ptr<const ipc::Interface> make();

}  // namespace bw::OrreryInterface

#include "remote/SandboxLoopbackChannel.h"

namespace bw {

SandboxLoopbackChannel::SandboxLoopbackChannel(std::set<std::string> features,
                                               std::shared_ptr<const SandboxResources> resources,
                                               QuickJSBackend backend)
    : features_(std::move(features)), resources_(std::move(resources)), backend_(backend) {}

// A channel dropped without close still ends its engine and settles what waits.
SandboxLoopbackChannel::~SandboxLoopbackChannel() { close(); }

void SandboxLoopbackChannel::attach(const std::shared_ptr<SandboxRemoteSink>& sink) {
    // A second attach replaces the server; the old one is closed so nothing it holds is left waiting.
    if (server_) server_->close();
    server_ = SandboxRemoteServer::create(sink, features_, resources_, backend_);
}

void SandboxLoopbackChannel::close() {
    if (!server_) return;
    server_->close();
    server_.reset();
}

}  // namespace bw

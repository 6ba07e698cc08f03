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

void SandboxLoopbackChannel::prewarm(const std::set<std::string>&) {
    if (server_) server_->prewarm();
}

void SandboxLoopbackChannel::start(const std::string& html, const SandboxConfig& config) {
    if (server_) server_->start(html, config);
}

void SandboxLoopbackChannel::event(const std::string& json) {
    if (server_) server_->event(json);
}

void SandboxLoopbackChannel::activationEvent(const std::string& json, int64_t gesture) {
    if (server_) server_->activationEvent(json, gesture);
}

void SandboxLoopbackChannel::frame(double time) {
    if (server_) server_->frame(time);
}

void SandboxLoopbackChannel::viewport(double innerWidth, double innerHeight, double dpr) {
    if (server_) server_->viewport(innerWidth, innerHeight, dpr);
}

void SandboxLoopbackChannel::resize(const std::string& entriesJson) {
    if (server_) server_->resize(entriesJson);
}

void SandboxLoopbackChannel::theme(const std::string& theme, const StringMap& params) {
    if (server_) server_->theme(theme, params);
}

void SandboxLoopbackChannel::contentSafeArea(const WidgetContentSafeArea& area) {
    if (server_) server_->contentSafeArea(area);
}

void SandboxLoopbackChannel::setData(const WidgetData& data) {
    if (server_) server_->setData(data);
}

void SandboxLoopbackChannel::setVisible(bool visible) {
    if (server_) server_->setVisible(visible);
}

void SandboxLoopbackChannel::pressBegan() {
    if (server_) server_->pressBegan();
}

void SandboxLoopbackChannel::pressEnded() {
    if (server_) server_->pressEnded();
}

void SandboxLoopbackChannel::stop(const std::string& reason) {
    if (server_) server_->stop(reason);
}

void SandboxLoopbackChannel::answer(int64_t request, const SandboxRemoteOutcome& outcome) {
    if (server_) server_->answer(request, outcome);
}

void SandboxLoopbackChannel::morph(const std::string& html, std::function<void(bool)> completion) {
    if (!server_) return completion(false);
    server_->morph(html, std::move(completion));
}

void SandboxLoopbackChannel::evaluateTrusted(const std::string& source,
                                             std::function<void(std::optional<std::string>)> completion) {
    if (!server_) return completion(std::nullopt);
    server_->evaluateTrusted(source, std::move(completion));
}

void SandboxLoopbackChannel::collectGarbage() {
    if (server_) server_->collectGarbage();
}

void SandboxLoopbackChannel::close() {
    if (!server_) return;
    server_->close();
    server_.reset();
}

}  // namespace bw

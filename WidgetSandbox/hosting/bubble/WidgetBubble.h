// The client-side object behind one widget in a chat message. It owns the widget's feed slot and,
// on the feed's word, creates, adopts, shows, hides, snapshots and drops its host. A host comes from
// one of three places: a new one from the host factory, a ready-made one from `preparedHost`
// (adopted: its work moves to the main thread first), or a background boot that is still running
// (pending until the slot becomes visible, the boot is ready, or `ensureHost()`). The bubble follows
// the host's reports for its height, resize anchor and content, and keeps one snapshot for the
// application to show while no host is live.
//
// Main thread only. Every callback the bubble installs holds it weakly, and callbacks of replaced
// hosts are recognised by a generation number and do nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "WidgetSandbox/hosting/bubble/PreparableHost.h"
#include "WidgetSandbox/hosting/bubble/WidgetPreparer.h"
#include "WidgetSandbox/hosting/feed/WidgetFeed.h"
#include "WidgetSandbox/protocol/WidgetContentSafeArea.h"
#include "WidgetSandbox/protocol/WidgetResizeAnchor.h"
#include "WidgetSandbox/protocol/WidgetTheme.h"

namespace bw {

class WidgetBubble : public std::enable_shared_from_this<WidgetBubble> {
public:
    // What the bubble passes to every host it makes.
    struct HostOptions {
        bool visible = true;
        bool backgroundBoot = false;
        WidgetContentSafeArea contentSafeArea;
    };
    struct HostRequest {
        std::string html;
        WidgetTheme theme;
        double width = 0;
        HostOptions options;
    };
    // Makes a host for the request; null when construction failed.
    using HostFactory = std::function<std::shared_ptr<BubbleHost>(const HostRequest&)>;
    // Starts a background boot (an untracked preparation); null when none could start.
    using BackgroundBoot = std::function<std::shared_ptr<WidgetPrepared>(const HostRequest&)>;
    using Snapshot = std::pair<std::shared_ptr<void>, std::int64_t>;  // object, bytes

    static std::shared_ptr<WidgetBubble> make(std::string html, WidgetTheme theme, double width,
                                              HostOptions options, std::shared_ptr<WidgetFeed> feed,
                                              HostFactory makeHost, BackgroundBoot backgroundBoot = {});
    ~WidgetBubble();
    WidgetBubble(const WidgetBubble&) = delete;
    WidgetBubble& operator=(const WidgetBubble&) = delete;

    const std::shared_ptr<WidgetFeedSlot>& slot() const { return slot_; }
    const std::string& html() const { return html_; }
    const HostOptions& options() const { return options_; }
    double width() const { return width_; }
    const WidgetTheme& theme() const { return theme_; }
    const std::shared_ptr<BubbleHost>& host() const { return host_; }
    double height() const { return height_; }
    WidgetResizeAnchor resizeAnchor() const { return resizeAnchor_; }
    bool hasContent() const { return hasContent_; }
    std::int64_t generation() const { return generation_; }
    bool isAwaitingRender() const { return isAwaitingRender_; }
    bool hostHasContent() const { return hostHasContent_; }
    std::int64_t adoptedHosts() const { return adoptedHosts_; }
    std::int64_t backgroundBoots() const { return backgroundBoots_; }
    const std::shared_ptr<void>& snapshot() const { return snapshot_; }
    bool isVisible() const { return slot_->isVisible(); }
    bool isPrepared() const { return slot_->isPrepared(); }

    std::function<void()> onHeightChange;
    std::function<void()> onHostChange;
    std::function<void(bool)> onVisibilityChange;
    std::function<void(bool)> onPauseChange;
    std::function<void(bool)> onPrepareChange;
    std::function<void()> onContent;      // once per bubble
    std::function<void()> onHostContent;  // once per host
    std::function<void(const std::shared_ptr<BubbleHost>&)> configure;
    std::function<void(const std::shared_ptr<BubbleHost>&)> onPendingHost;
    std::function<void()> onSnapshotChange;
    // The application's ready-made hosts.
    std::function<std::shared_ptr<BubbleHost>()> preparedHost;
    std::function<std::optional<Snapshot>()> captureSnapshot;
    // The completion may be called on any thread; it is handled on the main thread.
    std::function<void(std::function<void(std::optional<Snapshot>)>)> captureSnapshotAsync;
    // A new host may not shrink the bubble below its old height.
    bool holdsHeightOnRebuild = false;
    // How long a host made visible by `ensureHost()` runs while off screen.
    double bootGrace = 2.0;
    // Runs work on the main thread after a delay; by default the main queue's timer.
    std::function<void(double, std::function<void()>)> delay;

    // The host now, made visible as the options say.
    std::shared_ptr<BubbleHost> ensureHost();
    void takeSnapshot();
    void clearSnapshot();
    void snapshotShown();
    void morph(const std::string& html, std::function<void(bool)> completion);
    void setWidth(double width) { width_ = width; }
    void setTheme(const WidgetTheme& theme);
    void setTheme(std::string_view colorScheme) { setTheme(WidgetTheme::fromScheme(colorScheme)); }
    void setContentSafeArea(const WidgetContentSafeArea& area);

private:
    WidgetBubble(std::string html, WidgetTheme theme, double width, HostOptions options,
                 std::shared_ptr<WidgetFeed> feed, HostFactory makeHost, BackgroundBoot backgroundBoot);
    void installSlotCallbacks();

    std::shared_ptr<BubbleHost> makeHost(bool visible);
    void watch(const std::shared_ptr<BubbleHost>& host);
    void bootGraceCheck(std::int64_t generation);
    void beginAdoption(const std::shared_ptr<BubbleHost>& host, const WidgetTheme& madeWith);
    void finishAdoption(const std::shared_ptr<BubbleHost>& host, std::int64_t generation);
    void adoptPending();
    void applyDiagnostics(const HostReport& d);
    void dropHost();
    void visibilityChanged(bool visible);
    void storeSnapshot(std::shared_ptr<void> object, std::int64_t bytes);
    void snapshotArrived(std::uint64_t token, std::int64_t generation,
                         const std::weak_ptr<BubbleHost>& host, std::optional<Snapshot> result);
    void runLater(double seconds, std::function<void()> work);

    const std::shared_ptr<WidgetFeedSlot> slot_ = std::make_shared<WidgetFeedSlot>();
    std::string html_;
    HostOptions options_;
    double width_;
    WidgetTheme theme_;
    std::shared_ptr<BubbleHost> host_;
    double height_ = 0;
    WidgetResizeAnchor resizeAnchor_ = WidgetResizeAnchor::top;
    bool hasContent_ = false;
    std::int64_t generation_ = 0;
    bool isAwaitingRender_ = false;
    bool hostHasContent_ = false;
    double heightFloor_ = 0;
    std::int64_t adoptedHosts_ = 0;
    std::shared_ptr<BubbleHost> adopting_;
    WidgetTheme adoptingTheme_;
    std::optional<std::uint64_t> snapshotRequest_;
    std::uint64_t nextSnapshotToken_ = 0;
    std::shared_ptr<void> snapshot_;
    const HostFactory makeHost_;
    const BackgroundBoot backgroundBoot_;
    const std::weak_ptr<WidgetFeed> feed_;
    std::int64_t backgroundBoots_ = 0;
    std::shared_ptr<WidgetPrepared> pendingPrepared_;
};

}  // namespace bw

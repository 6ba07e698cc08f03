// Widget shells made ahead of time: a container view with a renderer already inside, for one widget
// width at a time. Views are made only on the main thread, so a host prepared on a background queue
// takes a ready shell (waiting briefly for one) and builds itself around it. The renderers come from
// a factory the application installs; a shell's renderer has not been loaded.
//
// Threads: `take`, `available`, `prewarm`, `count` and `drain` may be called from any thread. The
// shells, the wanted width, the pending-refill flag, the counters and the two settings live under
// `lock_`, which is never held while the factory runs or a block is posted; an off-main take
// waits on `changed_` with it. Shells
// are built by refills on the main queue, one per turn.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "WidgetSandbox/hosting/host/Renderer.h"
#include "WidgetSandbox/hosting/host/WidgetContainerView.h"
#include "WidgetSandbox/hosting/host/WidgetHost.h"

namespace bw {

class WidgetShellPool final : public std::enable_shared_from_this<WidgetShellPool> {
    struct Token {};

public:
    // What a host is built around: handed out whole, never split.
    using Shell = WidgetHost::Shell;
    using Factory = std::function<std::shared_ptr<Renderer>(double width)>;

    static constexpr int64_t defaultTargetSize = 6;
    static constexpr double shellHeight = 300;

    // The process's pool, made on first use.
    static WidgetShellPool& shared();
    static std::shared_ptr<WidgetShellPool> make();
    explicit WidgetShellPool(Token) {}

    Factory factory() const;
    void setFactory(Factory factory);
    // Writing it neither builds nor removes shells.
    int64_t targetSize() const;
    void setTargetSize(int64_t size);

    int64_t made() const;
    int64_t taken() const;
    int64_t misses() const;
    // Shells of every width.
    int64_t count() const;
    std::optional<double> wantedWidth() const;

    // Makes `width` the wanted width and schedules a refill.
    void prewarm(double width);
    // Whether a shell of exactly this width is ready; makes it the wanted width when none is.
    // Schedules nothing.
    bool available(double width);
    // A shell of exactly this width, or none. Off the main thread it waits up to `waitSeconds` for
    // one; on the main thread it never waits.
    std::optional<Shell> take(double width, double waitSeconds);
    // Drops every shell (their renderers are released, not destroyed); the counters and the wanted
    // width stay.
    void drain();

private:
    void scheduleRefill();
    void refillShells();

    mutable std::mutex lock_;
    Factory factory_;
    int64_t targetSize_ = defaultTargetSize;
    int64_t made_ = 0;
    int64_t taken_ = 0;
    int64_t misses_ = 0;
    std::map<double, std::vector<Shell>> shells_;
    std::optional<double> wantedWidth_;
    bool refillScheduled_ = false;
    // Counts made shells and installed factories, for takes waiting off the main thread.
    uint64_t changes_ = 0;
    std::condition_variable changed_;
};

}  // namespace bw

// A feed space on screen whose every query answers the seats a test put in it.
#pragma once

#include <memory>
#include <vector>

#include "WidgetSandbox/hosting/feed/WidgetFeedSpace.h"

namespace bw::test {

class OneSeat final : public WidgetFeedSpace {
public:
    FeedRect view{0, 0, 320, 1000};
    std::vector<std::shared_ptr<WidgetFeedSlot>> seats;
    FeedRect viewport() const override { return view; }
    bool isOnScreen() const override { return true; }
    std::vector<std::shared_ptr<WidgetFeedSlot>> slots(const FeedRect&) override { return seats; }
};

}  // namespace bw::test

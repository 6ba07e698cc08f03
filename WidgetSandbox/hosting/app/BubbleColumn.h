// A scrolling column of chat messages, each a caption over a widget bubble, in GTK: the feed's space
// for them. Every seat shows what its bubble has to show: the host's live view once it has content
// (or when there is nothing else), else the bubble's snapshot, else a placeholder of the bubble's size. Seats are laid out by the
// column itself (a GtkLayout), so the rectangles it reports to the feed never wait for GTK's layout.
// The column paints its own background in the widgets' colour scheme: the pages are transparent and
// are drawn over it, so without a background of its own (or without a compositing manager) dark text
// would land on black.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "WidgetSandbox/hosting/bubble/WidgetBubble.h"
#include "WidgetSandbox/hosting/feed/WidgetFeed.h"
#include "WidgetSandbox/protocol/WidgetTheme.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAdjustment GtkAdjustment;

namespace bw {

class BubbleColumn final : public WidgetFeedSpace, public std::enable_shared_from_this<BubbleColumn> {
public:
    enum class Shows { placeholder, live, snapshot };

    static constexpr double captionHeight = 28;
    static constexpr double gap = 12;
    static constexpr double margin = 12;
    // The height of a seat whose widget has not told its own.
    static constexpr double placeholderHeight = 120;

    // The background and caption colours for the widgets' colour scheme, as 0xRRGGBB.
    struct Colors {
        unsigned background;
        unsigned caption;
        static Colors of(WidgetTheme::ColorScheme scheme);
        bool operator==(const Colors&) const = default;
    };

    // Attaches itself to `feed`; `width` is the widgets' width in points, `scheme` the one the
    // bubbles' themes use.
    static std::shared_ptr<BubbleColumn> make(std::shared_ptr<WidgetFeed> feed, double width,
                                              WidgetTheme::ColorScheme scheme = WidgetTheme::ColorScheme::light);
    ~BubbleColumn() override;
    BubbleColumn(const BubbleColumn&) = delete;
    BubbleColumn& operator=(const BubbleColumn&) = delete;

    // The scrolled window to place in a window. When it is destroyed with its window, the hosts'
    // views leave it first and the column shows nothing from then on.
    GtkWidget* widget() const { return scrolled_; }

    // Adds a message at the bottom. The column takes over the bubble's view callbacks
    // (`onHostChange`, `onHostContent`, `onHeightChange`, `onSnapshotChange`) and, for hosts made by
    // `BubbleHosting`, its snapshot hook.
    void append(const std::string& caption, std::shared_ptr<WidgetBubble> bubble);
    std::size_t size() const { return rows_.size(); }
    const std::shared_ptr<WidgetBubble>& bubble(std::size_t index) const { return rows_[index]->bubble; }
    Shows shows(std::size_t index) const { return rows_[index]->shows; }
    // The seat's rectangle in the column's coordinates.
    FeedRect seatRect(std::size_t index) const;

    double contentHeight() const { return contentHeight_; }
    void scrollTo(double y);

    FeedRect viewport() const override;
    bool isOnScreen() const override;
    std::vector<std::shared_ptr<WidgetFeedSlot>> slots(const FeedRect& rect) override;

private:
    struct Row {
        std::shared_ptr<WidgetBubble> bubble;
        GtkWidget* caption = nullptr;
        // An overlay of the seat's size: the host's view beneath (whenever there is a host, so that it
        // draws even while covered), the snapshot or placeholder over it until the host has content.
        GtkWidget* seat = nullptr;
        GtkWidget* live = nullptr;
        GtkWidget* cover = nullptr;
        Shows shows = Shows::placeholder;
        const void* pictured = nullptr;  // the snapshot the cover was made from
        double y = 0;
        double height = placeholderHeight;
    };

    BubbleColumn(std::shared_ptr<WidgetFeed> feed, double width, Colors colors);
    void refresh(Row& row);
    void setLive(Row& row, GtkWidget* view);
    void setCover(Row& row, GtkWidget* cover);
    void relayout();
    void needsUpdate();
    // Takes hosts' views out of their seats and forgets the seats (the column's widget is ending).
    void tearDown();

    const std::weak_ptr<WidgetFeed> feed_;
    const double width_;
    const Colors colors_;
    GtkWidget* scrolled_ = nullptr;
    GtkWidget* layout_ = nullptr;
    std::vector<std::unique_ptr<Row>> rows_;
    double contentHeight_ = 0;
    bool tornDown_ = false;
};

}  // namespace bw

/*
 * Stacks captions and widget seats in a GtkLayout and keeps what each seat shows in step with its
 * bubble. The bubbles' callbacks lead to refresh, which chooses between live view, snapshot and
 * placeholder; a change of height runs relayout first, because the seats below move. Scrolling,
 * resizing and mapping reach the feed through needsUpdate, and slots and locate answer from the
 * positions kept in the rows. The handlers connected in make and the bubbles' callbacks hold the
 * column weakly. After tearDown the rows remain, without their widgets.
 */
#include "WidgetSandbox/hosting/app/BubbleColumn.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>

#include "WidgetSandbox/hosting/app/WidgetHostAdapter.h"
#include "platform/Image.h"

namespace bw {
namespace {

using WeakColumn = std::weak_ptr<BubbleColumn>;

// GLib calls this when a handler's closure is released, which ends the weak pointer allocated for
// that connection.
void deleteWeak(gpointer data, GClosure*) { delete static_cast<WeakColumn*>(data); }

// Copies the image into a cairo surface pixel by pixel. If cairo cannot make the surface, an empty
// label is returned, so the caller still gets a widget to place.
GtkWidget* pictureOf(const Image& image) {
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(image.width), static_cast<int>(image.height));
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return gtk_label_new("");
    }
    // Cairo asks for a flush before its pixels are touched directly and for mark_dirty afterwards;
    // without them it may draw from stale data.
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (std::int64_t y = 0; y < image.height; ++y) {
        // The stride is in bytes and may be more than four times the width, so each row's start is
        // computed from it.
        auto* out = reinterpret_cast<std::uint32_t*>(data + y * stride);
        for (std::int64_t x = 0; x < image.width; ++x) {
            const auto p = image.pixel(x, y);  // premultiplied, as cairo keeps it
            // ARGB32 is one native-endian word with alpha on top: the bytes 10 20 30 ff (hex) in p
            // become 0xff102030.
            out[x] = std::uint32_t(p[3]) << 24 | std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
        }
    }
    cairo_surface_mark_dirty(surface);
    // With the device scale set, a 600-pixel-wide image at scale 2 takes up 300 units. A scale of
    // zero or less counts as 1.
    const double scale = image.scale > 0 ? image.scale : 1;
    cairo_surface_set_device_scale(surface, scale, scale);
    GtkWidget* picture = gtk_image_new_from_surface(surface);
    // The image widget holds its own reference to the surface, so this one is given up.
    cairo_surface_destroy(surface);
    // Keeps the picture at its own size in the seat's top left corner when the seat is larger.
    gtk_widget_set_halign(picture, GTK_ALIGN_START);
    gtk_widget_set_valign(picture, GTK_ALIGN_START);
    return picture;
}

void setSource(cairo_t* cr, unsigned rgb) {
    cairo_set_source_rgb(cr, (rgb >> 16 & 0xff) / 255.0, (rgb >> 8 & 0xff) / 255.0, (rgb & 0xff) / 255.0);
}

gboolean paintBackground(GtkWidget*, cairo_t* cr, gpointer data) {
    setSource(cr, *static_cast<const unsigned*>(data));
    cairo_paint(cr);
    return FALSE;  // the seats and captions draw over it
}

// On X11 without a compositing manager a transparent web view's backing store keeps no alpha, so
// what the page leaves transparent shows black. The page is drawn over the column's own colour
// instead, which is what its transparent parts would show anyway.
void setPageBackground(GtkWidget* view, const GdkRGBA& color) {
    // The view may be the page itself or a container around it; if neither yields a web view,
    // nothing is done.
    GtkWidget* page = GTK_IS_BIN(view) ? gtk_bin_get_child(GTK_BIN(view)) : view;
    if (page && WEBKIT_IS_WEB_VIEW(page)) webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(page), &color);
}

GdkRGBA rgbaOf(unsigned rgb, double alpha) {
    return {(rgb >> 16 & 0xff) / 255.0, (rgb >> 8 & 0xff) / 255.0, (rgb & 0xff) / 255.0, alpha};
}

// Null when the bubble has no host, when its host is not a WidgetHostAdapter, or when the host has
// no view.
GtkWidget* liveView(const WidgetBubble& bubble) {
    auto adapter = std::dynamic_pointer_cast<WidgetHostAdapter>(bubble.host());
    if (!adapter || !adapter->host()->view()) return nullptr;
    return adapter->host()->view()->widget();
}

}  // namespace

BubbleColumn::Colors BubbleColumn::Colors::of(WidgetTheme::ColorScheme scheme) {
    // The pages' own colour scheme draws dark text for light and light text for dark.
    if (scheme == WidgetTheme::ColorScheme::dark) return {0x1e1e1e, 0xb0b0b0};
    return {0xffffff, 0x5a5a5a};
}

std::shared_ptr<BubbleColumn> BubbleColumn::make(std::shared_ptr<WidgetFeed> feed, double width,
                                                 WidgetTheme::ColorScheme scheme) {
    // The signals are connected here and not in the constructor, because a weak pointer to the
    // column needs the shared pointer that owns it.
    std::shared_ptr<BubbleColumn> column(new BubbleColumn(feed, width, Colors::of(scheme)));
    auto connect = [&](gpointer instance, const char* signal, GCallback callback) {
        g_signal_connect_data(instance, signal, callback, new WeakColumn(column), deleteWeak, GConnectFlags(0));
    };
    auto changed = G_CALLBACK(+[](gpointer, gpointer data) {
        if (auto self = static_cast<WeakColumn*>(data)->lock()) self->needsUpdate();
    });
    // "value-changed" tells of scrolling and "changed" of new bounds or a new page size. Mapping
    // and unmapping matter too, since isOnScreen depends on them.
    connect(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(column->scrolled_)), "value-changed", changed);
    connect(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(column->scrolled_)), "changed", changed);
    connect(column->scrolled_, "map", changed);
    connect(column->scrolled_, "unmap", changed);
    // GTK's own destroy handling, which ends the children, runs after this handler, so the hosts'
    // views can still be taken out of their seats.
    connect(column->scrolled_, "destroy", G_CALLBACK(+[](gpointer, gpointer data) {
                if (auto self = static_cast<WeakColumn*>(data)->lock()) self->tearDown();
            }));
    if (feed) feed->attach(column);
    return column;
}

BubbleColumn::BubbleColumn(std::shared_ptr<WidgetFeed> feed, double width, Colors colors)
    : feed_(feed), width_(width), colors_(colors) {
    scrolled_ = gtk_scrolled_window_new(nullptr, nullptr);
    // Turns the floating reference into one the column owns, so scrolled_ stays a valid pointer
    // even after its window has destroyed the widget.
    g_object_ref_sink(scrolled_);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled_), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    layout_ = gtk_layout_new(nullptr, nullptr);
    // A GtkLayout paints nothing of its own; the column outlives its widgets, so the colour can be
    // read from here.
    g_signal_connect(layout_, "draw", G_CALLBACK(paintBackground), const_cast<unsigned*>(&colors_.background));
    gtk_container_add(GTK_CONTAINER(scrolled_), layout_);
    gtk_widget_set_size_request(scrolled_, static_cast<int>(width_ + 2 * margin), -1);
    relayout();
}

// By now the weak pointers no longer lock, so the "destroy" handler would do nothing: tearDown has
// to be called directly, before the widget is destroyed.
BubbleColumn::~BubbleColumn() {
    // The feed holds its spaces weakly and passes over this one from now on.
    tearDown();
    rows_.clear();
    gtk_widget_destroy(scrolled_);
    g_object_unref(scrolled_);
}

void BubbleColumn::tearDown() {
    // Reached from the "destroy" signal and again from the destructor; the second call must not
    // touch widgets that are gone.
    if (tornDown_) return;
    tornDown_ = true;
    // Hosts' views belong to their hosts: out of the seats before the seats go.
    for (auto& row : rows_) {
        if (row->live) gtk_container_remove(GTK_CONTAINER(row->seat), row->live);
        // The rows keep their bubbles, so size, bubble and shows still answer afterwards.
        row->live = row->cover = row->seat = row->caption = nullptr;
    }
}

void BubbleColumn::append(const std::string& caption, std::shared_ptr<WidgetBubble> bubble) {
    if (tornDown_) return;
    auto row = std::make_unique<Row>();
    row->bubble = bubble;
    row->caption = gtk_label_new(caption.c_str());
    gtk_label_set_xalign(GTK_LABEL(row->caption), 0);
    PangoAttrList* attributes = pango_attr_list_new();
    // Pango takes 16-bit channels. Multiplying by 257 repeats the byte: 0xb0 becomes 0xb0b0, and
    // 0xff becomes the full 0xffff.
    pango_attr_list_insert(attributes, pango_attr_foreground_new(static_cast<guint16>((colors_.caption >> 16 & 0xff) * 257),
                                                                 static_cast<guint16>((colors_.caption >> 8 & 0xff) * 257),
                                                                 static_cast<guint16>((colors_.caption & 0xff) * 257)));
    gtk_label_set_attributes(GTK_LABEL(row->caption), attributes);
    pango_attr_list_unref(attributes);
    gtk_widget_set_size_request(row->caption, static_cast<int>(width_), static_cast<int>(captionHeight));
    row->seat = gtk_overlay_new();
    // The position is provisional; relayout below moves both widgets to their place.
    gtk_layout_put(GTK_LAYOUT(layout_), row->caption, 0, 0);
    gtk_layout_put(GTK_LAYOUT(layout_), row->seat, 0, 0);
    gtk_widget_show(row->caption);
    gtk_widget_show(row->seat);
    // Each Row is allocated on its own, so this pointer stays good when the vector grows. Rows are
    // dropped only in the destructor, when the weak pointer beside it no longer locks.
    Row* seat = row.get();
    rows_.push_back(std::move(row));

    // The column owns the bubbles, so a strong pointer in their callbacks would form a cycle and
    // neither would be freed.
    std::weak_ptr<BubbleColumn> weak = weak_from_this();
    auto refreshSeat = [weak, seat] {
        if (auto self = weak.lock()) self->refresh(*seat);
    };
    bubble->onHostChange = refreshSeat;
    bubble->onHostContent = refreshSeat;
    bubble->onSnapshotChange = refreshSeat;
    bubble->onHeightChange = [weak, seat] {
        auto self = weak.lock();
        if (!self) return;
        // Positions come first, as the rows below shift with this one; the feed is told once the
        // new rectangles are in place.
        self->relayout();
        self->refresh(*seat);
        self->needsUpdate();
    };
    // The hook is stored in the bubble itself, so it must not own it.
    std::weak_ptr<WidgetBubble> weakBubble = bubble;
    bubble->captureSnapshotAsync = [weakBubble](std::function<void(std::optional<WidgetBubble::Snapshot>)> done) {
        auto b = weakBubble.lock();
        auto adapter = b ? std::dynamic_pointer_cast<WidgetHostAdapter>(b->host()) : nullptr;
        // Without a host of the expected kind the callback is still answered, with no snapshot.
        if (!adapter) return done(std::nullopt);
        adapter->snapshot(std::move(done));
    };
    auto& slot = bubble->slot();
    slot->space = weak;
    // Reads the row when asked, so the feed gets the position left by the latest relayout.
    slot->locate = [weak, seat]() -> std::optional<FeedRect> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        return FeedRect{margin, seat->y, self->width_, seat->height};
    };
    relayout();
    refresh(*seat);
    needsUpdate();
}

FeedRect BubbleColumn::seatRect(std::size_t index) const {
    const Row& row = *rows_[index];
    return {margin, row.y, width_, row.height};
}

void BubbleColumn::refresh(Row& row) {
    if (tornDown_) return;
    const auto& bubble = *row.bubble;
    GtkWidget* live = liveView(bubble);
    // The live view is seated even when a cover will hide it, so this comes before the choice of
    // what to show.
    setLive(row, live);
    const auto& snapshot = bubble.snapshot();
    // A host without content stays behind the snapshot if there is one; with no snapshot its view
    // is shown anyway.
    if (live && (bubble.hostHasContent() || !snapshot)) {
        setCover(row, nullptr);
        row.shows = Shows::live;
    } else if (snapshot) {
        // The same snapshot is not converted again: the cover is rebuilt only for another snapshot
        // object or when something else was showing.
        if (row.shows != Shows::snapshot || row.pictured != snapshot.get()) {
            setCover(row, pictureOf(*std::static_pointer_cast<Image>(snapshot)));
            // Set after setCover, which clears it.
            row.pictured = snapshot.get();
        }
        row.shows = Shows::snapshot;
        // Told on each refresh that shows the snapshot, also when the existing cover was kept.
        row.bubble->snapshotShown();
    } else if (row.shows != Shows::placeholder || !row.cover) {
        // A new row already says placeholder but has no cover yet; the test of the cover is what
        // gets its first one made.
        setCover(row, gtk_label_new("…"));
        row.shows = Shows::placeholder;
    }
}

void BubbleColumn::setLive(Row& row, GtkWidget* view) {
    if (row.live == view) return;
    if (row.live) {
        // Gives the leaving view a transparent page again, undoing the colour set when it was
        // seated.
        setPageBackground(row.live, rgbaOf(0, 0));
        gtk_container_remove(GTK_CONTAINER(row.seat), row.live);
    }
    row.live = view;
    if (!view) return;
    setPageBackground(view, rgbaOf(colors_.background, 1));
    // A GTK widget has one parent at a time, so a view still seated elsewhere must leave that
    // container before it can be added here.
    if (GtkWidget* parent = gtk_widget_get_parent(view)) gtk_container_remove(GTK_CONTAINER(parent), view);
    gtk_container_add(GTK_CONTAINER(row.seat), view);
    // The host's view starts at a size of its own; the seat's is the bubble's.
    gtk_widget_set_size_request(view, static_cast<int>(width_), static_cast<int>(std::ceil(row.height)));
    gtk_widget_show(view);
}

// Replaces whatever lies over the live view; null uncovers it. Removing the old cover drops the
// seat's reference to it.
void BubbleColumn::setCover(Row& row, GtkWidget* cover) {
    if (row.cover) gtk_container_remove(GTK_CONTAINER(row.seat), row.cover);
    row.cover = cover;
    row.pictured = nullptr;
    if (!cover) return;
    gtk_overlay_add_overlay(GTK_OVERLAY(row.seat), cover);
    gtk_widget_show(cover);
}

// Places the rows from top to bottom. With bubble heights 0 and 200, the first caption is at 12
// and its seat at 40 with the placeholder's 120; the second caption is at 172, its seat at 200,
// and the content ends at 412.
void BubbleColumn::relayout() {
    double y = margin;
    for (auto& row : rows_) {
        row->height = row->bubble->height() > 0 ? row->bubble->height() : placeholderHeight;
        if (tornDown_) continue;
        gtk_layout_move(GTK_LAYOUT(layout_), row->caption, static_cast<int>(margin), static_cast<int>(y));
        row->y = y + captionHeight;
        gtk_layout_move(GTK_LAYOUT(layout_), row->seat, static_cast<int>(margin), static_cast<int>(row->y));
        gtk_widget_set_size_request(row->seat, static_cast<int>(width_), static_cast<int>(std::ceil(row->height)));
        if (row->live)
            gtk_widget_set_size_request(row->live, static_cast<int>(width_), static_cast<int>(std::ceil(row->height)));
        y = row->y + row->height + gap;
    }
    // The last row has added a gap below itself, which is exchanged here for the bottom margin.
    contentHeight_ = y + margin - gap;
    if (tornDown_) return;
    gtk_layout_set_size(GTK_LAYOUT(layout_), static_cast<unsigned>(width_ + 2 * margin),
                        static_cast<unsigned>(std::ceil(contentHeight_)));
}

void BubbleColumn::needsUpdate() {
    if (auto feed = feed_.lock()) feed->setNeedsUpdate();
}

void BubbleColumn::scrollTo(double y) {
    if (tornDown_) return;
    // The adjustment clamps the value to its range, and a change of value comes back through
    // "value-changed" to the feed.
    gtk_adjustment_set_value(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled_)), y);
}

FeedRect BubbleColumn::viewport() const {
    if (tornDown_) return {};
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled_));
    double height = gtk_adjustment_get_page_size(adjustment);
    // The page size is zero until the scrolled window has been laid out, so the widget's own
    // height stands in.
    if (height <= 0) height = gtk_widget_get_allocated_height(scrolled_);
    return {0, gtk_adjustment_get_value(adjustment), width_ + 2 * margin, height};
}

bool BubbleColumn::isOnScreen() const { return !tornDown_ && gtk_widget_get_mapped(scrolled_); }

// Finds the seats that overlap the rectangle, touching edges not counted. With seats at 40 to 160
// and 200 to 400, a range of 160 to 210 gives only the second. Captions are not considered.
std::vector<std::shared_ptr<WidgetFeedSlot>> BubbleColumn::slots(const FeedRect& rect) {
    std::vector<std::shared_ptr<WidgetFeedSlot>> found;
    const double top = rect.minY(), bottom = rect.maxY();
    // Rows are in order of their y: start at the first that ends below the top.
    auto first = std::partition_point(rows_.begin(), rows_.end(),
                                      [&](const auto& row) { return row->y + row->height <= top; });
    for (auto it = first; it != rows_.end() && (*it)->y < bottom; ++it) found.push_back((*it)->bubble->slot());
    return found;
}

}  // namespace bw

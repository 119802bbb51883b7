/*
 * Maps session rectangles onto the screen and keeps them right while the RDP window changes. A
 * polling thread stores each changed Placement, then has the registered PlacedSinks send their
 * remembered rectangles again. A PlacedSink registers itself when built and removes itself when
 * destroyed, so the ScreenPlacement must outlive its sinks. Locks are taken in the order
 * sinks_mu_, a sink's mu_, map_mu_.
 */
#include "rdp/addin/screen_placement.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

namespace mmr::rdp {

using client::SessionControl;

// A window of 960x540 at (100,50) showing a 1920x1080 desktop with smart sizing gives x 100, y 50
// and both scales 0.5. Without smart sizing the scales stay 1.
Placement PlacementOf(const ScreenArea& area, const DesktopView& desktop) {
    Placement p;
    if (!area.found)
        return p;
    p.known = true;
    p.hidden = !area.mapped || area.width <= 0 || area.height <= 0;
    p.x = area.x;
    p.y = area.y;
    // The size tests also keep the divisions below from dividing by zero.
    if (desktop.smart_sizing && desktop.width > 0 && desktop.height > 0) {
        p.sx = static_cast<double>(area.width) / desktop.width;
        p.sy = static_cast<double>(area.height) / desktop.height;
    }
    return p;
}

// With origin (100,50) and scale 0.5, the rectangle 400,200,640,360 becomes 300,150,320,180. Each
// value is rounded by itself.
void MapRect(const int32_t r[4], const Placement& p, int32_t out[4]) {
    if (!p.known) {
        for (int i = 0; i < 4; ++i)
            out[i] = r[i];
        return;
    }
    out[0] = p.x + static_cast<int32_t>(std::lround(r[0] * p.sx));
    out[1] = p.y + static_cast<int32_t>(std::lround(r[1] * p.sy));
    // A hidden window gives a zero size while the position is still mapped.
    out[2] = p.hidden ? 0 : static_cast<int32_t>(std::lround(r[2] * p.sx));
    out[3] = p.hidden ? 0 : static_cast<int32_t>(std::lround(r[3] * p.sy));
}

// A presentation sink whose VIDEO_WINDOW rectangles are mapped onto the screen. Every
// OnControl is passed on under mu_, so a placement made again by the poller never lands
// between a session's end and its next start.
class PlacedSink final : public client::MediaSink {
public:
    PlacedSink(ScreenPlacement* owner, std::unique_ptr<client::MediaSink> inner, int channel)
        : owner_(owner), inner_(std::move(inner)), channel_(channel) {
        // The last step of construction: from here the poller may call PlaceAgain, which needs mu_
        // and rects_ built.
        owner_->Add(this);
    }
    // Remove waits for sinks_mu_, so a round of placing that is under way ends before inner_ is
    // destroyed.
    ~PlacedSink() override { owner_->Remove(this); }

    // Media calls pass without mu_, so inner_ can get them while the poller's OnControl runs on
    // another thread.
    void OnVideo(const client::VideoFrame& f) override { inner_->OnVideo(f); }
    void OnAudio(const client::AudioBlock& b) override { inner_->OnAudio(b); }
    void OnEndFlush(int32_t session, bool video) override { inner_->OnEndFlush(session, video); }
    void OnEnd(int32_t session, client::EndPresented presented) override {
        inner_->OnEnd(session, std::move(presented));
    }
    void OnClosed(int32_t session) override { inner_->OnClosed(session); }

    void OnControl(const SessionControl& c) override {
        std::lock_guard<std::mutex> lock(mu_);
        switch (c.kind) {
            case SessionControl::Kind::kStart:
            case SessionControl::Kind::kDestroy:
                // Forgetting the rectangle keeps the poller from placing this session until its
                // next kWindow.
                rects_.erase(c.session);
                inner_->OnControl(c);
                return;
            case SessionControl::Kind::kWindow: {
                // The server's rectangle is kept unmapped, so repeated placements start from it
                // and rounding does not add up.
                auto& r = rects_[c.session];
                std::copy(c.rect, c.rect + 4, r.begin());
                // The poller stores a new placement before it takes mu_ in PlaceAgain, so a
                // rectangle mapped here with the old one is placed again right after.
                PlaceLocked(c.session, r, owner_->Current());
                return;
            }
            default:
                inner_->OnControl(c);
                return;
        }
    }

    // From the poller, under the owner's sinks_mu_.
    void PlaceAgain(const Placement& p) {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto& [session, r] : rects_)
            PlaceLocked(session, r, p);
    }

private:
    // Needs mu_ held. The log is written under it too, and can be called from the poller as well
    // as from a stream's caller.
    void PlaceLocked(int32_t session, const std::array<int32_t, 4>& r, const Placement& p) {
        SessionControl c;
        c.kind = SessionControl::Kind::kWindow;
        c.session = session;
        MapRect(r.data(), p, c.rect);
        inner_->OnControl(c);
        if (owner_->log_) {
            auto four = [](const int32_t* v) {
                return "[" + std::to_string(v[0]) + "," + std::to_string(v[1]) + "," +
                       std::to_string(v[2]) + "," + std::to_string(v[3]) + "]";
            };
            owner_->log_("{\"rec\":\"placement\",\"chan\":" + std::to_string(channel_) +
                         ",\"session\":" + std::to_string(session) +
                         ",\"server\":" + four(r.data()) + ",\"screen\":" + four(c.rect) +
                         ",\"rdp_window\":" + (p.known ? "true" : "false") + "}");
        }
    }

    ScreenPlacement* const owner_;
    const std::unique_ptr<client::MediaSink> inner_;
    const int channel_;
    std::mutex mu_;
    std::map<int32_t, std::array<int32_t, 4>> rects_;  // guarded by mu_: by session
};

ScreenPlacement::ScreenPlacement(std::unique_ptr<ClientWindow> window, DesktopView desktop,
                                 std::function<void(const std::string&)> log,
                                 std::chrono::milliseconds every)
    : window_(std::move(window)), desktop_(desktop), log_(std::move(log)), every_(every) {
    if (!window_)
        return;
    // The first look is taken before the thread starts, so Current() is already right for the
    // first sink. With no window there is no thread, and the default Placement leaves rectangles
    // unchanged.
    current_ = PlacementOf(window_->Find(), desktop_);
    thread_ = std::thread([this] { Loop(); });
}

ScreenPlacement::~ScreenPlacement() {
    {
        // Setting stop_ under the mutex keeps the notification from falling between Loop's test
        // and its wait.
        std::lock_guard<std::mutex> lock(stop_mu_);
        stop_ = true;
    }
    stop_cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

Placement ScreenPlacement::Current() const {
    std::lock_guard<std::mutex> lock(map_mu_);
    return current_;
}

std::unique_ptr<client::MediaSink> ScreenPlacement::Wrap(std::unique_ptr<client::MediaSink> inner,
                                                         int channel) {
    if (!inner)
        return nullptr;
    return std::make_unique<PlacedSink>(this, std::move(inner), channel);
}

void ScreenPlacement::Add(PlacedSink* sink) {
    std::lock_guard<std::mutex> lock(sinks_mu_);
    sinks_.insert(sink);
}

void ScreenPlacement::Remove(PlacedSink* sink) {
    std::lock_guard<std::mutex> lock(sinks_mu_);
    sinks_.erase(sink);
}

void ScreenPlacement::Loop() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(stop_mu_);
            if (stop_cv_.wait_for(lock, every_, [this] { return stop_; }))
                return;
        }
        // Find makes round trips to the X server, so it runs with no lock held and does not hold
        // up Current().
        const Placement p = PlacementOf(window_->Find(), desktop_);
        {
            std::lock_guard<std::mutex> lock(map_mu_);
            // An unchanged placement sends nothing, so the sinks are called only after a real
            // change.
            if (p == current_)
                continue;
            current_ = p;
        }
        // map_mu_ is released by now; holding it here would reverse the lock order, as OnControl
        // reads Current() under a sink's mu_.
        std::lock_guard<std::mutex> lock(sinks_mu_);
        for (PlacedSink* s : sinks_)
            s->PlaceAgain(p);
    }
}

}  // namespace mmr::rdp

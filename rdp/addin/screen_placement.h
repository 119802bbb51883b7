// The server's VIDEO_WINDOW rectangle is in session coordinates; the presentation's window
// is placed on the client's X display. ScreenPlacement follows where the RDP window is
// (polled on a thread of its own) and maps each session's rectangle onto it; every stream's
// presentation sink is wrapped so that its rectangles are placed again when the RDP window
// moves, is resized or is unmapped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "client/media_sink.h"
#include "rdp/addin/client_window.h"

namespace mmr::rdp {

// The session's desktop as FreeRDP shows it.
struct DesktopView {
    int32_t width = 0, height = 0;  // the session's desktop size
    bool smart_sizing = false;      // the desktop is scaled to the window
};

// How session coordinates land on the screen.
struct Placement {
    bool known = false;   // the RDP window was found: else rectangles are used as they are
    bool hidden = false;  // the RDP window is not on the screen: the video is hidden
    int32_t x = 0, y = 0;
    double sx = 1, sy = 1;
    bool operator==(const Placement&) const = default;
};

Placement PlacementOf(const ScreenArea& area, const DesktopView& desktop);
// left, top, width, height on the screen.
void MapRect(const int32_t session_rect[4], const Placement& p, int32_t out[4]);

class PlacedSink;

class ScreenPlacement {
public:
    // `window` null: rectangles are used as they are. `log` gets one JSON line (no t_ms) per
    // placement.
    ScreenPlacement(std::unique_ptr<ClientWindow> window, DesktopView desktop,
                    std::function<void(const std::string&)> log,
                    std::chrono::milliseconds every = std::chrono::milliseconds(100));
    ~ScreenPlacement();
    ScreenPlacement(const ScreenPlacement&) = delete;
    ScreenPlacement& operator=(const ScreenPlacement&) = delete;

    Placement Current() const;
    // `inner` gets every call; its VIDEO_WINDOW rectangles mapped to the screen.
    std::unique_ptr<client::MediaSink> Wrap(std::unique_ptr<client::MediaSink> inner, int channel);

private:
    friend class PlacedSink;
    void Loop();
    void Add(PlacedSink* sink);
    void Remove(PlacedSink* sink);

    const std::unique_ptr<ClientWindow> window_;
    const DesktopView desktop_;
    const std::function<void(const std::string&)> log_;
    const std::chrono::milliseconds every_;

    mutable std::mutex map_mu_;  // innermost
    Placement current_;          // guarded by map_mu_

    // Held while the poller places the sinks again; a sink's own lock is taken under it.
    std::mutex sinks_mu_;
    std::set<PlacedSink*> sinks_;  // guarded by sinks_mu_

    std::mutex stop_mu_;
    std::condition_variable stop_cv_;
    bool stop_ = false;  // guarded by stop_mu_
    std::thread thread_;
};

}  // namespace mmr::rdp

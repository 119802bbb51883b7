// The window a session's video is shown in (--window): an SDL window that follows the
// server's VIDEO_WINDOW rectangle and is hidden while that rectangle is empty or unknown.
// Every call comes from the session's presentation thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/present/frame_rgb.h"
#include "client/present/media_items.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;

namespace mmr::client::present {

struct WindowRect {
    int32_t left = 0, top = 0, width = 0, height = 0;
    bool operator==(const WindowRect&) const = default;
};

class VideoWindow {
public:
    VideoWindow() = default;
    ~VideoWindow();
    VideoWindow(const VideoWindow&) = delete;
    VideoWindow& operator=(const VideoWindow&) = delete;

    // Makes the (hidden) window; false with the cause.
    bool Open(const std::string& title, std::string* error);
    // Where the server's video rectangle is; an empty one hides the window.
    void Place(const WindowRect& rect);
    // Shows a picture (scaled to the window).
    void Show(const QueuedFrame& frame);
    // Handles the window system's events; draws the last picture again when asked to.
    void Pump();

private:
    void Draw();

    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* texture_ = nullptr;
    int texture_w_ = 0, texture_h_ = 0;
    bool visible_ = false;
    WindowRect rect_;
    RgbConverter converter_;
    std::vector<uint8_t> rgb_;
};

}  // namespace mmr::client::present

/*
 * Shows decoded pictures in a borderless SDL window that stays hidden until Place gives it a
 * non-empty rectangle. Show converts a picture to RGB and loads it into a texture, and Draw
 * stretches that texture over the window; Place and Pump redraw from the same texture without a
 * new picture. Open must succeed first, and SDL video calls are made under SdlVideoLock, shared
 * with other sessions' windows.
 */
#include "client/present/video_window.h"

#include <SDL.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "client/present/sdl_runtime.h"

namespace mmr::client::present {

VideoWindow::~VideoWindow() {
    std::lock_guard<std::mutex> lock(SdlVideoLock());
    // The texture belongs to the renderer and the renderer to the window, so they are destroyed in
    // that order.
    if (texture_ != nullptr)
        SDL_DestroyTexture(texture_);
    if (renderer_ != nullptr)
        SDL_DestroyRenderer(renderer_);
    if (window_ != nullptr)
        SDL_DestroyWindow(window_);
    // SDL's video subsystem stays once taken: quitting it unloads the window system's
    // libraries under what they still hold, and the next session's window loads them again.
}

bool VideoWindow::Open(const std::string& title, std::string* error) {
    if (!SdlAcquire(SDL_INIT_VIDEO, error))
        return false;
    std::lock_guard<std::mutex> lock(SdlVideoLock());
    window_ =
        SDL_CreateWindow(title.c_str(), 0, 0, 320, 240, SDL_WINDOW_HIDDEN | SDL_WINDOW_BORDERLESS);
    if (window_ == nullptr) {
        *error = std::string("SDL_CreateWindow: ") + SDL_GetError();
        return false;
    }
    renderer_ = SDL_CreateRenderer(window_, -1, 0);
    // Falls back to software rendering when SDL's own choice of driver fails.
    if (renderer_ == nullptr)
        renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
    if (renderer_ == nullptr) {
        *error = std::string("SDL_CreateRenderer: ") + SDL_GetError();
        return false;
    }
    return true;
}

void VideoWindow::Place(const WindowRect& rect) {
    std::lock_guard<std::mutex> lock(SdlVideoLock());
    if (window_ == nullptr || rect == rect_)
        return;
    rect_ = rect;
    // An empty rectangle hides the window but keeps the texture, so a later Place can show the
    // last picture.
    if (rect.width <= 0 || rect.height <= 0) {
        SDL_HideWindow(window_);
        visible_ = false;
        return;
    }
    SDL_SetWindowSize(window_, rect.width, rect.height);
    SDL_SetWindowPosition(window_, rect.left, rect.top);
    if (!visible_)
        SDL_ShowWindow(window_);
    visible_ = true;
    Draw();
}

void VideoWindow::Show(const QueuedFrame& frame) {
    if (window_ == nullptr || !frame.picture)
        return;
    // Converted before the lock is taken, so this work does not hold up other sessions' windows.
    if (!converter_.Convert(*frame.picture, frame.studio_range, &rgb_))
        return;
    std::lock_guard<std::mutex> lock(SdlVideoLock());
    // The texture is reused until the picture size changes. If creation fails it stays null, and
    // the next picture tries again.
    if (texture_ == nullptr || texture_w_ != frame.picture->width ||
        texture_h_ != frame.picture->height) {
        if (texture_ != nullptr)
            SDL_DestroyTexture(texture_);
        texture_w_ = frame.picture->width;
        texture_h_ = frame.picture->height;
        texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB24, SDL_TEXTUREACCESS_STREAMING,
                                     texture_w_, texture_h_);
        if (texture_ == nullptr)
            return;
    }
    // Rows are packed at 3 bytes a pixel, so a width of 320 gives a pitch of 960.
    SDL_UpdateTexture(texture_, nullptr, rgb_.data(), texture_w_ * 3);
    Draw();
}

// The caller must hold SdlVideoLock; locking it again here would deadlock.
void VideoWindow::Draw() {
    if (!visible_ || renderer_ == nullptr)
        return;
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    if (texture_ != nullptr)
        SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
    SDL_RenderPresent(renderer_);
}

void VideoWindow::Pump() {
    std::lock_guard<std::mutex> lock(SdlVideoLock());
    if (window_ == nullptr)
        return;
    SDL_PumpEvents();
    SDL_Event events[16];
    bool redraw = false;
    const Uint32 id = SDL_GetWindowID(window_);
    int n = 0;
    while ((n = SDL_PeepEvents(events, 16, SDL_GETEVENT, SDL_WINDOWEVENT, SDL_WINDOWEVENT)) > 0) {
        for (int i = 0; i < n; ++i) {
            if (events[i].window.windowID == id &&
                (events[i].window.event == SDL_WINDOWEVENT_EXPOSED ||
                 events[i].window.event == SDL_WINDOWEVENT_SIZE_CHANGED))
                redraw = true;
        }
    }
    // The server decides where the video goes and when it ends: the user's quit request
    // is not ours to act on.
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    // One redraw covers however many expose and resize events were found.
    if (redraw)
        Draw();
}

}  // namespace mmr::client::present

// The window on a real X server (Xvfb): it stays hidden until the server's window has a
// size, sits where VIDEO_WINDOW puts it, and shows the frame being played, here the
// built-in clip's colour bands at their places.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "client/present/presenter.h"
#include "tests/client_present/xvfb_display.h"
#include "tools/mmr-play/builtin_clip.h"

namespace mmr::client::present {
namespace {

using namespace std::chrono_literals;

// The built-in clip's frames, decoded as the client decodes them.
std::vector<QueuedFrame> DecodeClip(const std::string& path, int max_frames) {
    std::vector<QueuedFrame> out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return out;
    avformat_find_stream_info(fmt, nullptr);
    const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVStream* st = fmt->streams[index];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, st->codecpar);
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    while (static_cast<int>(out.size()) < max_frames && av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == index && avcodec_send_packet(ctx, pkt) >= 0) {
            while (avcodec_receive_frame(ctx, frame) >= 0) {
                QueuedFrame q;
                const int n = static_cast<int>(out.size());
                q.pts = static_cast<Ticks>(n) * kTicksPerSecond / 25;
                q.duration = kTicksPerSecond / 25;
                q.width = frame->width;
                q.height = frame->height;
                q.picture =
                    std::shared_ptr<const AVFrame>(av_frame_clone(frame), [](const AVFrame* f) {
                        AVFrame* g = const_cast<AVFrame*>(f);
                        av_frame_free(&g);
                    });
                out.push_back(std::move(q));
            }
        }
        av_packet_unref(pkt);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return out;
}

// What the built-in clip draws at (x, y) of frame n, outside its square and its counter:
// six colour bands sliding left 4 pixels a frame, darker towards the top.
struct Rgb {
    int r, g, b;
};
Rgb BandColour(int x, int y, int n, int w, int h, int* distance_to_edge) {
    static const Rgb kBands[] = {{200, 40, 40},  {200, 160, 40}, {60, 180, 60},
                                 {40, 160, 200}, {60, 60, 200},  {170, 60, 170}};
    const int u = (x + 4 * n) % w;
    const int band = u * 6 / w;
    const int band_start = (band * w + 5) / 6, band_end = ((band + 1) * w + 5) / 6;
    *distance_to_edge = std::min(u - band_start, band_end - u);
    const int shade = 60 + 140 * y / h;
    const Rgb c = kBands[band];
    return {c.r * shade / 200, c.g * shade / 200, c.b * shade / 200};
}

TEST(VideoWindow, OnXvfbTheWindowFollowsVideoWindowAndShowsTheClipsBands) {
    XvfbDisplay xvfb;
    std::string why;
    if (!xvfb.Start(640, 480, &why))
        GTEST_SKIP() << why;
    ::setenv("DISPLAY", xvfb.name().c_str(), 1);
    ::unsetenv("SDL_VIDEODRIVER");

    std::string clip, error;
    const std::string cache = std::filesystem::temp_directory_path().string() + "/mmr-present-" +
                              std::to_string(::getpid());
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    ASSERT_TRUE(mmr::play::BuiltinClip(&clip, &error)) << error;
    std::vector<QueuedFrame> frames = DecodeClip(clip, 40);
    std::filesystem::remove_all(cache);
    ASSERT_EQ(frames.size(), 40u);
    const int w = frames[0].width, h = frames[0].height;

    std::string notices;
    PresentOptions options;
    options.window = true;
    options.jitter_capacity = 5 * kTicksPerSecond;
    options.notice = [&](const std::string& n) { notices += n + "\n"; };
    Presenter presenter(3, options);
    for (QueuedFrame& f : frames)
        presenter.OnVideo(std::move(f));
    presenter.Run();
    ASSERT_TRUE(presenter.WaitFigures(
        [](const PresentationFigures& f) { return f.frames_presented >= 5; }, 10s))
        << notices;

    // Not placed yet: nothing on the screen.
    Shot shot;
    ASSERT_TRUE(Screenshot(xvfb.name(), &shot));
    uint64_t sum = 0;
    for (uint8_t v : shot.rgb)
        sum += v;
    EXPECT_EQ(sum, 0u) << "the window shows before the server's window has a size";

    const WindowRect rect{100, 60, w, h};
    presenter.SetWindow(rect);
    ASSERT_TRUE(presenter.WaitFigures(
        [](const PresentationFigures& f) { return f.frames_presented >= 20; }, 10s));
    presenter.Pause();  // mid-play: the frame shown stays
    ASSERT_TRUE(presenter.WaitDrawn(10s)) << notices;
    const int n = static_cast<int>(presenter.LastDrawnPts() * 25 / kTicksPerSecond);
    ASSERT_TRUE(Screenshot(xvfb.name(), &shot));

    // Not black, and nothing outside the window.
    uint64_t inside = 0, outside = 0;
    for (int y = 0; y < shot.height; ++y) {
        for (int x = 0; x < shot.width; ++x) {
            const uint8_t* p = shot.At(x, y);
            const bool in = x >= rect.left && x < rect.left + rect.width && y >= rect.top &&
                            y < rect.top + rect.height;
            (in ? inside : outside) += p[0] + p[1] + p[2];
        }
    }
    EXPECT_GT(inside / (static_cast<uint64_t>(w) * h * 3), 40u) << "the frame is black";
    EXPECT_EQ(outside, 0u) << "drawn outside the VIDEO_WINDOW rectangle";

    // The bands of frame n, sampled along rows below the moving square and the counter.
    int checked = 0;
    for (int y : {h - 12, h - 30}) {
        for (int x = 4; x < w - 4; x += 7) {
            int edge = 0;
            const Rgb want = BandColour(x, y, n, w, h, &edge);
            if (edge < 6)
                continue;  // compression blurs the band edges
            const uint8_t* got = shot.At(rect.left + x, rect.top + y);
            if (got[0] > 235 && got[1] > 235 && got[2] > 235)
                continue;  // the square
            EXPECT_NEAR(got[0], want.r, 24) << "x " << x << " y " << y << " frame " << n;
            EXPECT_NEAR(got[1], want.g, 24) << "x " << x << " y " << y << " frame " << n;
            EXPECT_NEAR(got[2], want.b, 24) << "x " << x << " y " << y << " frame " << n;
            ++checked;
        }
    }
    EXPECT_GT(checked, 40);

    // A zero-sized server window hides it again.
    presenter.SetWindow(WindowRect{100, 60, 0, 0});
    ASSERT_TRUE(presenter.WaitWindow(WindowRect{100, 60, 0, 0}, 10s));
    ASSERT_TRUE(Screenshot(xvfb.name(), &shot));
    sum = 0;
    for (uint8_t v : shot.rgb)
        sum += v;
    EXPECT_EQ(sum, 0u) << "a zero-sized server window still shows";
}

}  // namespace
}  // namespace mmr::client::present

// SDL's video drivers keep allocations of their own (X11, D-Bus) that live until SDL_Quit,
// which a library inside a longer-lived program never calls.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libSDL2\nleak:libdbus-1\nleak:libX11\nleak:libxcb\n";
}

// The presentation as the client core's media sink: decoded sound of every sample format
// becomes interleaved 16-bit PCM, and a session's end is said to be presented only after
// its last frame was shown; a destroyed session answers nothing more.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "client/present/presentation_sink.h"

namespace mmr::client::present {
namespace {

using namespace std::chrono_literals;

// av_frame_free takes the address of the pointer, so it gets the deleter's own copy to null out.
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;

// Format, sample count and channel layout must be set before av_frame_get_buffer, which works out
// the number and size of the planes from them. The check inside is EXPECT because ASSERT needs a
// function that returns void.
Frame Sound(AVSampleFormat format, int channels, int samples) {
    Frame f(av_frame_alloc());
    f->format = format;
    f->nb_samples = samples;
    av_channel_layout_default(&f->ch_layout, channels);
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    return f;
}

// Each format gets the same six values written in its own encoding and memory layout, so a single
// expected array serves for all of them.
TEST(ToPcm16, EverySampleFormatBecomesInterleaved16Bit) {
    // Two channels, three samples: left 0.5, -0.5, 0; right -0.25, 0.25, 1 (full scale).
    const double left[] = {0.5, -0.5, 0}, right[] = {-0.25, 0.25, 1};
    // Left and right alternate, each value scaled by 32768: 0.5 gives 16384 and -0.25 gives -8192.
    // Full scale would give 32768, one more than int16_t holds, so 32767 is expected.
    const int16_t want[] = {16384, -8192, -16384, 8192, 0, 32767};
    struct Case {
        const char* name;
        AVSampleFormat format;
        // The largest difference allowed per sample. One 8-bit step is 256 in 16 bits: full scale
        // stored as 255 comes back as (255 - 128) * 256 = 32512, which is 255 below 32767.
        int tolerance;
    };
    const Case cases[] = {{"s16", AV_SAMPLE_FMT_S16, 1},   {"s16p", AV_SAMPLE_FMT_S16P, 1},
                          {"flt", AV_SAMPLE_FMT_FLT, 1},   {"fltp", AV_SAMPLE_FMT_FLTP, 1},
                          {"s32p", AV_SAMPLE_FMT_S32P, 1}, {"dbl", AV_SAMPLE_FMT_DBL, 1},
                          {"u8", AV_SAMPLE_FMT_U8, 256}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame f = Sound(c.format, 2, 3);
        const bool planar = av_sample_fmt_is_planar(c.format);
        for (int ch = 0; ch < 2; ++ch) {
            for (int i = 0; i < 3; ++i) {
                const double v = (ch == 0 ? left : right)[i];
                // A planar format has one plane per channel, indexed by sample alone. A packed one
                // keeps both channels in plane 0, so the right channel's last sample is at 2 * 2 +
                // 1 = 5.
                const int k = planar ? i : i * 2 + ch;
                uint8_t* base = f->extended_data[planar ? ch : 0];
                // Mapping to the packed twin lets s16 and s16p share a case, as the layout is
                // already dealt with by base and k.
                switch (av_get_packed_sample_fmt(c.format)) {
                    case AV_SAMPLE_FMT_S16:
                        reinterpret_cast<int16_t*>(base)[k] =
                            static_cast<int16_t>(v >= 1 ? 32767 : v * 32768);
                        break;
                    case AV_SAMPLE_FMT_S32:
                        // 2147483648 does not fit in int32_t and converting it would be undefined,
                        // so full scale is capped first.
                        reinterpret_cast<int32_t*>(base)[k] =
                            static_cast<int32_t>(v >= 1 ? 2147483647 : v * 2147483648.0);
                        break;
                    case AV_SAMPLE_FMT_FLT:
                        reinterpret_cast<float*>(base)[k] = static_cast<float>(v);
                        break;
                    case AV_SAMPLE_FMT_DBL:
                        reinterpret_cast<double*>(base)[k] = v;
                        break;
                    default:
                        // Unsigned 8-bit sound has its silence at 128: -0.25 becomes 96, and full
                        // scale is capped at 255 because 256 would wrap to 0.
                        base[k] = static_cast<uint8_t>(v >= 1 ? 255 : 128 + v * 128);
                }
            }
        }
        std::vector<int16_t> pcm;
        ASSERT_TRUE(ToPcm16(*f, 2, &pcm));
        ASSERT_EQ(pcm.size(), 6u);
        for (size_t i = 0; i < 6; ++i)
            EXPECT_NEAR(pcm[i], want[i], c.tolerance) << "sample " << i;
    }
}

TEST(PresentationSink, TheEndIsPresentedAfterTheLastFrameAndADestroyedSessionSaysNothing) {
    PresentationSinkOptions options;
    // The frames go in before the run command, from this same thread, so the capacity has to be
    // well above the 80 ms their times span.
    options.present.jitter_capacity = 2 * kTicksPerSecond;
    // Held by pointer so that the test can destroy the sink before its last check; the reference
    // below must not be used after that.
    auto owned = std::make_unique<PresentationSink>(options);
    PresentationSink& sink = *owned;
    Frame picture(av_frame_alloc());
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = 16;
    picture->height = 16;
    ASSERT_EQ(av_frame_get_buffer(picture.get(), 0), 0);

    SessionControl run;
    run.kind = SessionControl::Kind::kRun;
    run.session = 4;
    for (int n = 0; n < 3; ++n) {
        VideoFrame f;
        f.session = 4;
        f.timed = true;
        f.pts = n * 40 * kTicksPerMs;
        f.width = f.height = 16;
        f.frame = picture.get();
        sink.OnVideo(f);
    }
    std::atomic<int> ends{0};
    std::atomic<uint64_t> shown_at_end{0};
    // The end is announced while nothing plays yet, so it stays owed until the three frames are
    // shown. The count is stored before ends goes up, so the loop below cannot see the end without
    // its figure.
    sink.OnEnd(4, [&] {
        shown_at_end = sink.Figures().at(0).second.frames_presented;
        ++ends;
    });
    sink.OnControl(run);
    const auto until = std::chrono::steady_clock::now() + 10s;
    // The deadline turns an end that never comes into a failed check instead of a hang.
    while (ends.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(ends.load(), 1);
    EXPECT_EQ(shown_at_end.load(), 3u) << "the end came before the last frame was shown";

    // Session 5 ends while its end is still owed: nothing is said for it.
    SessionControl destroy;
    destroy.kind = SessionControl::Kind::kDestroy;
    destroy.session = 5;
    VideoFrame late;
    late.session = 5;
    late.timed = true;
    late.frame = picture.get();
    sink.OnVideo(late);
    std::atomic<int> five{0};
    sink.OnEnd(5, [&] { ++five; });  // never run: owed, not presented
    sink.OnControl(destroy);
    owned.reset();  // every presenter joined: nothing can answer after this
    EXPECT_EQ(five.load(), 0);
}

}  // namespace
}  // namespace mmr::client::present

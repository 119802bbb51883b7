// Local playback of real clips through RenderFile: the demultiplexer, the decoder and the
// Video Renderer and audio renderer stand-ins play every codec to EC_COMPLETE; seeking,
// pause and resume, stop and restart land on the right frames.
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/host/graph/host_interfaces.h"
#include "tests/media/media_fixture.h"

namespace {

using mmr::host::ComPtr;
using mmr::test::ClipCase;
using mmr::test::Playback;
using mmr::test::Wide;

constexpr int kWaitMs = 20000;

struct Renderers {
    ComPtr<IMmrVideoRendererInfo> video;
    ComPtr<IMmrAudioRendererInfo> audio;
};

Renderers RenderersOf(Playback& p) {
    Renderers r;
    if (ComPtr<IBaseFilter> v = p.Find(CLSID_VideoRenderer))
        v->QueryInterface(IID_IMmrVideoRendererInfo, r.video.OutVoid());
    if (ComPtr<IBaseFilter> a = p.Find(CLSID_MmrHostAudioRenderer))
        a->QueryInterface(IID_IMmrAudioRendererInfo, r.audio.OutVoid());
    return r;
}

// Luma of a pixel of an RGB32 bottom-up frame, by the studio-range weights.
int LumaAt(const std::vector<BYTE>& frame, int width, int height, int x, int y) {
    const size_t at = (static_cast<size_t>(height - 1 - y) * width + x) * 4;
    if (frame.size() < at + 4)
        return -1;
    const double b = frame[at], g = frame[at + 1], r = frame[at + 2];
    return static_cast<int>(0.257 * r + 0.504 * g + 0.098 * b + 16.5);
}
// What the clip maker draws there for frame `index` (see FillPicture).
int PatternLuma(int x, int y, int index) {
    const int v = (x + y + index * 3) % 384;
    return 32 + (v < 192 ? v : 383 - v);
}

class LocalPlaybackTest : public ::testing::TestWithParam<ClipCase> {
protected:
    mmr::test::MediaScope media_;
};

TEST_P(LocalPlaybackTest, RenderFilePlaysEveryFrameAndTheSoundToCompletion) {
    const ClipCase& c = GetParam();
    const std::string path = media_.Make(c);
    ASSERT_FALSE(path.empty());
    Playback p(mmr::test::MakeGraph());
    ASSERT_TRUE(p.control && p.events);
    ASSERT_EQ(p.graph->RenderFile(Wide(path).c_str(), nullptr), S_OK);
    ASSERT_TRUE(p.Find(CLSID_MmrHostDemux));
    Renderers r = RenderersOf(p);
    ASSERT_TRUE(r.video && r.audio) << "both streams rendered";
    // PCM goes to the audio renderer as it is; everything else through a decoder.
    const bool pcm = c.audioTag == WAVE_FORMAT_PCM;
    int decoders = 0;
    for (const CLSID& id : mmr::test::FilterClasses(p.graph.Get()))
        decoders += id == CLSID_MmrHostDecoder ? 1 : 0;
    EXPECT_EQ(decoders, pcm ? 1 : 2);

    LONG code = 0;
    ASSERT_TRUE(p.RunToCompletion(kWaitMs, &code)) << "event " << code;
    // Every picture a local decode gives (a container may cut one at its end).
    EXPECT_EQ(static_cast<size_t>(r.video->GetFrameCount()),
              mmr::test::LocalDecode(path).video.size());
    EXPECT_EQ(r.video->GetEndOfStreamCount(), 1);
    EXPECT_EQ(r.audio->GetEndOfStreamCount(), 1);
    // Lossy encoders add a little silence at the edges; none lose sound.
    const double expected = 2.0 * c.spec.sampleRate * c.spec.channels * c.spec.seconds;
    EXPECT_GE(static_cast<double>(r.audio->GetPlayedBytes()), 0.95 * expected);
    EXPECT_LE(static_cast<double>(r.audio->GetPlayedBytes()), 1.25 * expected);
}

INSTANTIATE_TEST_SUITE_P(Codecs, LocalPlaybackTest, ::testing::ValuesIn(mmr::test::CodecClips()),
                         [](const auto& info) { return mmr::test::CaseName(info.param); });

class SeekPlaybackTest : public ::testing::Test {
protected:
    void SetUp() override {
        mmr::test::ClipSpec spec;
        spec.container = "avi";
        spec.video = "mpeg4";
        spec.audio = "pcm_s16le";
        spec.seconds = 2;
        const std::string path = media_.Make(spec, "seek.avi");
        ASSERT_FALSE(path.empty());
        playback_ = std::make_unique<Playback>(mmr::test::MakeGraph());
        ASSERT_EQ(playback_->graph->RenderFile(Wide(path).c_str(), nullptr), S_OK);
        renderers_ = RenderersOf(*playback_);
        ASSERT_TRUE(renderers_.video && renderers_.audio);
        spec_ = spec;
    }
    void PauseAndWait() {
        HRESULT hr = playback_->control->Pause();
        ASSERT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
        OAFilterState state = -1;
        ASSERT_EQ(playback_->control->GetState(5000, &state), S_OK);
        ASSERT_EQ(state, State_Paused);
    }
    void Seek(REFERENCE_TIME to) {
        LONGLONG current = to;
        ASSERT_EQ(playback_->seeking->SetPositions(&current, AM_SEEKING_AbsolutePositioning,
                                                   nullptr, AM_SEEKING_NoPositioning),
                  S_OK);
    }
    // Pauses at frame 0, seeks to 1 s (frame 25) while paused, then plays to the end.
    void SeekWhilePausedAndPlayOn() {
        PauseAndWait();
        EXPECT_EQ(ShownIndex(), 0);
        Seek(10000000);
        PauseAndWait();
        EXPECT_EQ(ShownIndex(), 25);
        const LONG before = renderers_.video->GetFrameCount();
        LONG code = 0;
        ASSERT_TRUE(playback_->RunToCompletion(kWaitMs, &code)) << code;
        // Frames 26..49 once each (25 is on show); the key frame before 25 is decoded, not
        // shown.
        EXPECT_EQ(renderers_.video->GetFrameCount() - before, 24);
        EXPECT_EQ(ShownIndex(), 49);
    }
    // The luma the paused picture shows, and the frame index it says.
    int ShownIndex() {
        std::vector<BYTE> frame;
        renderers_.video->GetLastFrame(&frame, nullptr);
        const int luma = LumaAt(frame, spec_.width, spec_.height, 8, 8);
        for (int i = 0; i < spec_.fps * spec_.seconds; ++i) {
            if (std::abs(luma - PatternLuma(8, 8, i)) <= 1)
                return i;
        }
        return -1;
    }

    mmr::test::MediaScope media_;
    mmr::test::ClipSpec spec_;
    std::unique_ptr<Playback> playback_;
    Renderers renderers_;
};

TEST_F(SeekPlaybackTest, ASeekWhilePausedShowsTheFrameAtTheNewPositionAndPlaysOnFromThere) {
    SeekWhilePausedAndPlayOn();
}

// On one core the seek's stop often cuts a worker's read short. That read's error stayed on
// the demultiplexer's I/O context and failed the seek after it, so the picture came from
// the key frame before the new position and the frames up to it were shown too.
TEST_F(SeekPlaybackTest, ASeekWhilePausedLandsOnItsFrameOnOneCore) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);  // the graph's threads inherit it
    SeekWhilePausedAndPlayOn();
    sched_setaffinity(0, sizeof before, &before);
}

TEST_F(SeekPlaybackTest, SeekWhileRunningPauseResumeAndStopRestart) {
    ASSERT_EQ(playback_->control->Run(), S_OK);
    Seek(15000000);  // 1.5 s while running: frame 37 (it ends after 1.5 s) comes first
    // Bounded: the frames after the seek come within their play time.
    for (int i = 0; i < 250 && ShownIndex() < 37; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    PauseAndWait();
    const int paused = ShownIndex();
    EXPECT_GE(paused, 37);
    EXPECT_LE(paused, 49);
    LONG code = 0;
    ASSERT_TRUE(playback_->RunToCompletion(kWaitMs, &code)) << code;
    EXPECT_EQ(ShownIndex(), 49);

    // Stopped and started again from the beginning, the whole clip plays once more.
    ASSERT_EQ(playback_->control->Stop(), S_OK);
    Seek(0);
    const LONG before = renderers_.video->GetFrameCount();
    ASSERT_TRUE(playback_->RunToCompletion(kWaitMs, &code)) << code;
    EXPECT_EQ(renderers_.video->GetFrameCount() - before, spec_.fps * spec_.seconds);
    EXPECT_EQ(ShownIndex(), 49);
}

}  // namespace

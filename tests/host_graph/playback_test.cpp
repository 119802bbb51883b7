// A test source played through the graph manager into the Video Renderer stand-in: pause,
// run to completion, seek while running and while paused, stop.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/host/graph/host_interfaces.h"
#include "platform/host/graph/test_sources.h"
#include "tests/host_graph/graph_fixture.h"
#include "tests/host_graph/yuy2_transform.h"

namespace {

using mmr::host::ComPtr;
using mmr::test::FirstPin;

// Plays a generated clip of known length and pattern, so that what the renderer reports can be
// worked out frame by frame. SetUp builds source and renderer into a graph and fetches its
// control, event and seeking interfaces; the tests steer through those and read the outcome from
// the renderer's info interface. The renderer's frame count keeps growing across seeks and stops,
// so the checks use running totals. The first pixel tells which frame is on show, and its time
// stamp where the stream started. Waiting for completion comes before counting events, because
// counting empties the queue.
constexpr LONG kWidth = 64, kHeight = 48, kFrames = 20;
// In units of 100 ns, and tied to the 100.0 frames a second given in SetUp: 10,000,000 / 100 =
// 100,000. Change both together.
constexpr REFERENCE_TIME kFrame = 100000;  // 10 ms: the clip lasts 200 ms

class PlaybackTest : public ::testing::Test {
protected:
    void SetUp() override {
        graph_ = mmr::test::MakeGraph();
        ASSERT_TRUE(graph_);
        // RGB32 lets the source join the Video Renderer directly; YUY2 would need a converter in
        // between, as in the transform test below.
        auto config =
            mmr::host::VideoSourceConfig(MEDIASUBTYPE_RGB32, kWidth, kHeight, 100.0, kFrames);
        ASSERT_EQ(mmr::host::CreateTestSource(config, source_.Out()), S_OK);
        ASSERT_EQ(graph_->AddFilter(source_.Get(), u"source"), S_OK);
        ComPtr<IPin> out = FirstPin(source_.Get(), PINDIR_OUTPUT);
        // Nothing in the registry: the Video Renderer comes from the mapper's built-in entry.
        ASSERT_EQ(graph_->Render(out.Get()), S_OK);
        // Render created this filter itself, so the test has to look it up by name to get hold of
        // it.
        ASSERT_EQ(graph_->FindFilterByName(u"Video Renderer", renderer_.Out()), S_OK);
        renderer_->QueryInterface(IID_IMmrVideoRendererInfo, info_.OutVoid());
        graph_->QueryInterface(IID_IMediaControl, control_.OutVoid());
        graph_->QueryInterface(IID_IMediaEventEx, events_.OutVoid());
        graph_->QueryInterface(IID_IMediaSeeking, seeking_.OutVoid());
        // The four queries above are not checked one by one; a failed one leaves its pointer null
        // and is caught here.
        ASSERT_TRUE(info_ && control_ && events_ && seeking_);
    }
    // Also runs when SetUp gave up early, hence the null check. Stopping first ends the streaming
    // before the members release the filters.
    void TearDown() override {
        if (control_)
            control_->Stop();
    }

    // The blue byte of the first pixel: the pattern moves 4 per frame.
    BYTE FirstBlue() {
        std::vector<BYTE> frame;
        info_->GetLastFrame(&frame, nullptr);
        // RGB32 stores blue first, so byte 0 is the blue one. Frame 0 has the value 0 as well, the
        // same as no frame at all, so the tests compare later frames such as 5 and 19.
        return frame.empty() ? 0 : frame[0];
    }
    // Pause may finish later (the renderer waits for its first frame); GetState waits.
    void PauseAndWait() {
        // S_FALSE means the change of state is still under way, which is no error here; GetState
        // then waits up to two seconds for it to finish.
        HRESULT hr = control_->Pause();
        ASSERT_TRUE(hr == S_OK || hr == S_FALSE) << std::hex << hr;
        OAFilterState state = -1;
        ASSERT_EQ(control_->GetState(2000, &state), S_OK);
        EXPECT_EQ(state, State_Paused);
    }
    void RunToCompletion() {
        LONG code = 0;
        // Five seconds is a generous limit for a clip of 200 ms. The wait leaves EC_COMPLETE in
        // the queue, where Queued finds it afterwards.
        ASSERT_EQ(events_->WaitForCompletion(5000, &code), S_OK);
        EXPECT_EQ(code, EC_COMPLETE);
    }
    // Events in the queue now, by code.
    int Queued(LONG wanted) {
        int n = 0;
        LONG code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        // Takes out events of all codes, not just the wanted one, so a later call counts only what
        // has come since. The timeout of 0 ends the loop as soon as the queue is empty.
        while (events_->GetEvent(&code, &p1, &p2, 0) == S_OK)
            n += code == wanted ? 1 : 0;
        return n;
    }

    // Declared first so that it outlives the graph and the filters below.
    mmr::test::RegistryScope registry_;
    ComPtr<IGraphBuilder> graph_;
    ComPtr<IBaseFilter> source_, renderer_;
    ComPtr<IMmrVideoRendererInfo> info_;
    ComPtr<IMediaControl> control_;
    ComPtr<IMediaEventEx> events_;
    ComPtr<IMediaSeeking> seeking_;
};

TEST_F(PlaybackTest, PausePlaySeekAndStop) {
    OAFilterState state = -1;
    PauseAndWait();
    EXPECT_EQ(info_->GetFrameCount(), 1) << "paused: the first frame is shown and held";

    LONGLONG duration = 0;
    ASSERT_EQ(seeking_->GetDuration(&duration), S_OK);
    EXPECT_EQ(duration, kFrames * kFrame);

    ASSERT_EQ(control_->Run(), S_OK);
    RunToCompletion();
    // The frame shown while paused is not counted again on running: 1 + 19 = 20.
    EXPECT_EQ(info_->GetFrameCount(), kFrames);
    // Frame 19 is the last one: 19 * 4 = 76.
    EXPECT_EQ(FirstBlue(), static_cast<BYTE>((kFrames - 1) * 4));
    EXPECT_EQ(Queued(EC_COMPLETE), 1);

    // Seek to frame 10 while running: flushed, restarted there, stream time from 0 again.
    LONGLONG to = 10 * kFrame;
    ASSERT_EQ(seeking_->SetPositions(&to, AM_SEEKING_AbsolutePositioning, nullptr,
                                     AM_SEEKING_NoPositioning),
              S_OK);
    RunToCompletion();
    // Frames 10 to 19 are shown again, so the total goes from 20 to 30.
    EXPECT_EQ(info_->GetFrameCount(), kFrames + 10);
    REFERENCE_TIME last = -1;
    EXPECT_EQ(info_->GetLastFrameTime(&last), S_OK);
    // Frame 19 is the tenth after the seek and starts at (19 - 10) * 10 ms = 90 ms of stream time.
    EXPECT_EQ(last, 9 * kFrame) << "times restart at 0 after the seek";
    EXPECT_EQ(FirstBlue(), static_cast<BYTE>((kFrames - 1) * 4));
    // The earlier Queued call emptied the queue, so this one event belongs to the second
    // completion.
    EXPECT_EQ(Queued(EC_COMPLETE), 1) << "the completion is counted again after the seek";

    // Seek while paused: the frame at the new position becomes the paused picture.
    ASSERT_EQ(control_->Pause(), S_OK);
    to = 5 * kFrame;
    // Taken after Pause, so that the one extra frame below can be put down to the seek.
    const LONG before = info_->GetFrameCount();
    ASSERT_EQ(seeking_->SetPositions(&to, AM_SEEKING_AbsolutePositioning, nullptr,
                                     AM_SEEKING_NoPositioning),
              S_OK);
    // Waits until the graph has settled in the paused state again; counting before that could miss
    // the new frame.
    ASSERT_EQ(control_->GetState(2000, &state), S_OK);
    EXPECT_EQ(state, State_Paused);
    EXPECT_EQ(info_->GetFrameCount(), before + 1);
    EXPECT_EQ(FirstBlue(), static_cast<BYTE>(5 * 4));

    ASSERT_EQ(control_->Stop(), S_OK);
    ASSERT_EQ(control_->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
    LONG code = 0;
    // A stopped graph will never complete, so the call reports the wrong state and not a timeout.
    EXPECT_EQ(events_->WaitForCompletion(0, &code), VFW_E_WRONG_STATE);
}

TEST_F(PlaybackTest, SeeksThatCannotBeDoneChangeNothing) {
    LONGLONG to = 3 * kFrame;
    // Gives the stopped graph a known position other than 0, which the refused calls below must
    // leave alone.
    ASSERT_EQ(seeking_->SetPositions(&to, AM_SEEKING_AbsolutePositioning, nullptr,
                                     AM_SEEKING_NoPositioning),
              S_OK);
    // Relative to the current 300,000 this would overflow 64 bits, so the sum must be refused and
    // not wrapped.
    LONGLONG huge = INT64_MAX;
    EXPECT_EQ(seeking_->SetPositions(&huge, AM_SEEKING_RelativePositioning, nullptr,
                                     AM_SEEKING_NoPositioning),
              E_INVALIDARG);
    EXPECT_EQ(seeking_->SetPositions(nullptr, AM_SEEKING_AbsolutePositioning, nullptr,
                                     AM_SEEKING_NoPositioning),
              E_POINTER);
    LONGLONG now = -1;
    ASSERT_EQ(seeking_->GetCurrentPosition(&now), S_OK);
    EXPECT_EQ(now, 3 * kFrame);
    GUID frames = TIME_FORMAT_FRAME;
    EXPECT_EQ(seeking_->SetTimeFormat(&frames), E_INVALIDARG);
    EXPECT_EQ(seeking_->SetRate(0.0), E_INVALIDARG);
}

TEST_F(PlaybackTest, RunFromStoppedPausesFirstAndRunsAgainAfterStop) {
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(control_->Run(), S_OK);
        RunToCompletion();
        // 20 after the first round and 40 after the second: Stop does not clear the count, and the
        // next Run plays the clip from its beginning.
        EXPECT_EQ(info_->GetFrameCount(), kFrames * (round + 1));
        ASSERT_EQ(control_->Stop(), S_OK);
    }
}

TEST_F(PlaybackTest, WithoutAClockFramesArePresentedAsTheyCome) {
    ComPtr<IMediaFilter> filter;
    graph_->QueryInterface(IID_IMediaFilter, filter.OutVoid());
    ASSERT_EQ(filter->SetSyncSource(nullptr), S_OK);
    ComPtr<IReferenceClock> clock;
    // Having no clock is a valid answer: the call succeeds and hands back null.
    EXPECT_EQ(filter->GetSyncSource(clock.Out()), S_OK);
    EXPECT_FALSE(clock);
    ASSERT_EQ(control_->Run(), S_OK);
    RunToCompletion();
    // All 20 frames must still arrive; lacking a clock is no reason to drop any.
    EXPECT_EQ(info_->GetFrameCount(), kFrames);
}

TEST_F(PlaybackTest, GraphChoosesAClockAndGivesItToEveryFilter) {
    // The clock is looked at once the graph is paused, by which time it must have chosen one and
    // handed it out.
    PauseAndWait();
    ComPtr<IMediaFilter> filter;
    graph_->QueryInterface(IID_IMediaFilter, filter.OutVoid());
    ComPtr<IReferenceClock> graphClock, sourceClock, rendererClock;
    ASSERT_EQ(filter->GetSyncSource(graphClock.Out()), S_OK);
    ASSERT_TRUE(graphClock) << "no filter offers a clock: the system clock";
    source_->GetSyncSource(sourceClock.Out());
    renderer_->GetSyncSource(rendererClock.Out());
    // Compares pointers: both filters must hold the very same clock object, or their times could
    // drift apart.
    EXPECT_EQ(sourceClock.Get(), graphClock.Get());
    EXPECT_EQ(rendererClock.Get(), graphClock.Get());
}

TEST_F(PlaybackTest, VideoWindowAndDestinationAreSettableAndReadable) {
    ComPtr<IVideoWindow> window;
    ComPtr<IBasicVideo> video;
    ASSERT_EQ(renderer_->QueryInterface(IID_IVideoWindow, window.OutVoid()), S_OK);
    ASSERT_EQ(renderer_->QueryInterface(IID_IBasicVideo, video.OutVoid()), S_OK);
    // Starting values that no correct answer gives: visible begins at 1, which is neither OATRUE
    // (-1) nor OAFALSE (0), so a call that writes nothing is noticed.
    LONG l = -1, t = -1, w = -1, h = -1, visible = 1;
    ASSERT_EQ(window->GetWindowPosition(&l, &t, &w, &h), S_OK);
    EXPECT_EQ(w, kWidth) << "the window takes the video's size when it connects";
    EXPECT_EQ(h, kHeight);
    ASSERT_EQ(window->get_Visible(&visible), S_OK);
    EXPECT_EQ(visible, OAFALSE);
    PauseAndWait();
    window->get_Visible(&visible);
    EXPECT_EQ(visible, OATRUE) << "auto-show: visible once the graph is active";

    EXPECT_EQ(window->SetWindowPosition(100, 50, 400, 300), S_OK);
    EXPECT_EQ(video->SetDestinationPosition(8, 6, 304, 228), S_OK);
    EXPECT_EQ(window->put_Visible(OAFALSE), S_OK);
    window->GetWindowPosition(&l, &t, &w, &h);
    EXPECT_EQ((std::vector<LONG>{l, t, w, h}), (std::vector<LONG>{100, 50, 400, 300}));
    // The destination rectangle is kept apart from the window's: setting one must not change the
    // other.
    video->GetDestinationPosition(&l, &t, &w, &h);
    EXPECT_EQ((std::vector<LONG>{l, t, w, h}), (std::vector<LONG>{8, 6, 304, 228}));
    EXPECT_EQ(video->IsUsingDefaultDestination(), S_FALSE);
    window->get_Visible(&visible);
    EXPECT_EQ(visible, OAFALSE);

    EXPECT_EQ(window->SetWindowPosition(0, 0, 0, 10), E_INVALIDARG);
    EXPECT_EQ(video->SetDestinationPosition(0, 0, -1, 10), E_INVALIDARG);
    // Columns 60 to 69 would be needed, but the video is 64 wide.
    EXPECT_EQ(video->SetSourcePosition(60, 0, 10, 10), E_INVALIDARG) << "beyond the video";
    EXPECT_EQ(window->put_Visible(5), E_INVALIDARG);
    LONG vw = 0, vh = 0;
    // Still the size of the video itself, whatever the window and destination were set to above.
    EXPECT_EQ(video->GetVideoSize(&vw, &vh), S_OK);
    EXPECT_EQ(vw, kWidth);
    EXPECT_EQ(vh, kHeight);
}

// YUY2 through a colour-converting transform: Render connects the source to the transform
// already in the graph and the transform to the Video Renderer; seeking reaches the source
// although the transform's output pin passes no seeking on.
TEST(TransformPlaybackTest, Yuy2ThroughAConvertingTransform) {
    mmr::test::RegistryScope registry;
    ComPtr<IGraphBuilder> graph = mmr::test::MakeGraph();
    ComPtr<IBaseFilter> source, renderer;
    // The negative height is the bitmap convention for rows stored from the top down; the picture
    // still has 16 rows.
    ASSERT_EQ(
        mmr::host::CreateTestSource(
            mmr::host::VideoSourceConfig(MEDIASUBTYPE_YUY2, 32, -16, 100.0, 10), source.Out()),
        S_OK);
    auto* convert = new mmr::test::Yuy2ToRgb32;
    ComPtr<IBaseFilter> transform;
    // The first reference to the new filter is taken by this query, and transform owns it from
    // here on; convert is not used again.
    convert->NonDelegatingQueryInterface(IID_IBaseFilter, transform.OutVoid());
    graph->AddFilter(source.Get(), u"source");
    graph->AddFilter(transform.Get(), u"convert");
    ComPtr<IPin> out = FirstPin(source.Get(), PINDIR_OUTPUT);
    ASSERT_EQ(graph->Render(out.Get()), S_OK);
    ASSERT_EQ(graph->FindFilterByName(u"Video Renderer", renderer.Out()), S_OK);
    ComPtr<IMmrVideoRendererInfo> info;
    renderer->QueryInterface(IID_IMmrVideoRendererInfo, info.OutVoid());

    ComPtr<IMediaControl> control;
    ComPtr<IMediaEventEx> events;
    ComPtr<IMediaSeeking> seeking;
    graph->QueryInterface(IID_IMediaControl, control.OutVoid());
    graph->QueryInterface(IID_IMediaEventEx, events.OutVoid());
    graph->QueryInterface(IID_IMediaSeeking, seeking.OutVoid());
    ASSERT_EQ(control->Run(), S_OK);
    LONG code = 0;
    ASSERT_EQ(events->WaitForCompletion(5000, &code), S_OK);
    EXPECT_EQ(info->GetFrameCount(), 10);

    // After the end the renderer's position is the stop position, which the source gives
    // through the transform.
    ComPtr<IMediaSeeking> rendererSeeking;
    renderer->QueryInterface(IID_IMediaSeeking, rendererSeeking.OutVoid());
    ASSERT_TRUE(rendererSeeking);
    LONGLONG now = -1;
    EXPECT_EQ(rendererSeeking->GetCurrentPosition(&now), S_OK);
    EXPECT_EQ(now, 10 * 100000);

    // 80 ms is the start of frame 8, so two of the ten frames remain and the total becomes 10 + 2
    // = 12.
    LONGLONG to = 8 * 100000;
    ASSERT_EQ(seeking->SetPositions(&to, AM_SEEKING_AbsolutePositioning, nullptr,
                                    AM_SEEKING_NoPositioning),
              S_OK);
    ASSERT_EQ(events->WaitForCompletion(5000, &code), S_OK);
    EXPECT_EQ(info->GetFrameCount(), 12) << "frames 8 and 9 again";

    // The last frame is frame 9 converted: its first pixel from the source's pattern.
    std::vector<BYTE> frame;
    AM_MEDIA_TYPE mt{};
    info->GetLastFrame(&frame, &mt);
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_RGB32);
    // Releases the format block that comes with the media type, once the subtype has been read.
    FreeMediaType(mt);
    ASSERT_EQ(frame.size(), 32u * 16u * 4u);
    BYTE expected[4];
    // For frame 9 the luma is 16 + 36 = 52 and the two chroma values are 155 and 119. Convert is
    // the transform's own conversion, so a match shows that this very frame came through it.
    mmr::test::Yuy2ToRgb32::Convert(static_cast<BYTE>(16 + 9 * 4), static_cast<BYTE>(128 + 27),
                                    static_cast<BYTE>(128 - 9), expected);
    EXPECT_EQ(std::vector<BYTE>(frame.begin(), frame.begin() + 4),
              std::vector<BYTE>(expected, expected + 4));
    // There is no fixture here to do it: streaming has to end before the pointers above are
    // released.
    control->Stop();
}

}  // namespace

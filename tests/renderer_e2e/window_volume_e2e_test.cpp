// Window tracking and volume end to end: the video rectangle on the desktop as VIDEO_WINDOW
// when it moves, nothing while it stays or is hidden; volume, balance and the speakers' mute
// switch as SET_VOLUME and SET_BALANCE.
#include <chrono>
#include <thread>

#include "platform/os/host_stand_ins.h"
#include "tests/renderer_e2e/e2e_fixture.h"
#include "tests/renderer_e2e/manual_source.h"

namespace mmr::test {
namespace {

using mmr::host::PinsOf;

// Each test starts the client, calls Build, drives the window or the volume, then calls Release
// and finishes the client. No samples are pushed: the commands tested here come from the state,
// the window and the mixer alone.
class WindowVolumeE2e : public RendererE2e {
protected:
    void SetUp() override {
        RendererE2e::SetUp();
        // The mixer state is set through a free function and outlives a fixture object, so it is
        // reset before and after each test; a mute left on would change the volumes of the next
        // one.
        mmr::os::SetHostMixerState({});  // one device, speakers not muted
    }
    void TearDown() override {
        mmr::os::SetHostMixerState({});
        RendererE2e::TearDown();
    }

    void Build() {
        graph_ = MakeGraph();
        source_ =
            MakeManualSource(GUID_NULL, CompressedVideoType(MEDIASUBTYPE_WMV3, 320, 240), &video_);
        audio_f_ = MakeManualSource(GUID_NULL, PcmAudioType(), &audio_);
        ASSERT_EQ(graph_->AddFilter(source_.Get(), u"video"), S_OK);
        ASSERT_EQ(graph_->AddFilter(audio_f_.Get(), u"audio"), S_OK);
        ASSERT_EQ(graph_->Render(video_->Pin()), S_OK);
        ASSERT_EQ(graph_->Render(audio_->Pin()), S_OK);
        renderer_ = Renderer(graph_.Get());
        ASSERT_TRUE(renderer_);
        auto pins = PinsOf(renderer_.Get());
        ComPtr<IPin> peer;
        // Pin 2 is the renderer's output. Its peer leads to the Video Renderer, whose own
        // IVideoWindow and IBasicVideo the tests use to move the picture.
        ASSERT_EQ(pins[2]->ConnectedTo(peer.Out()), S_OK);
        ComPtr<IBaseFilter> vr = mmr::host::FilterOf(peer.Get());
        ASSERT_EQ(vr->QueryInterface(IID_IVideoWindow, window_.OutVoid()), S_OK);
        ASSERT_EQ(vr->QueryInterface(IID_IBasicVideo, video_control_.OutVoid()), S_OK);
        ASSERT_EQ(graph_->QueryInterface(IID_IMediaControl, control_.OutVoid()), S_OK);
    }
    // Stops the graph first, then drops the interfaces and filters, and the graph last. A test
    // that holds another interface of the renderer releases it before calling this.
    void Release() {
        control_->Stop();
        window_.Reset();
        video_control_.Reset();
        control_.Reset();
        renderer_.Reset();
        source_.Reset();
        audio_f_.Reset();
        graph_.Reset();
    }
    size_t Count(const std::string& name) { return Commands(name).size(); }
    // Succeeds at n or more commands, so it can't show that there were no extra ones. Where that
    // matters, the tests let several rounds pass and then compare the exact count.
    bool WaitCount(const std::string& name, size_t n) {
        return WaitForLog([&](const std::vector<LogRecord>& log) {
            size_t k = 0;
            for (const LogRecord& r : log)
                k += r.Is("command", name) ? 1 : 0;
            return k >= n;
        });
    }
    // Long enough for several rounds of the window thread (100 ms each).
    static void SeveralRounds() { std::this_thread::sleep_for(std::chrono::milliseconds(350)); }

    ComPtr<IGraphBuilder> graph_;
    ComPtr<IBaseFilter> source_, audio_f_, renderer_;
    // Plain pointers into the filters that source_ and audio_f_ hold; they must not be used after
    // Release.
    ManualSource* video_ = nullptr;
    ManualSource* audio_ = nullptr;
    ComPtr<IVideoWindow> window_;
    ComPtr<IBasicVideo> video_control_;
    ComPtr<IMediaControl> control_;
};

TEST_F(WindowVolumeE2e, TheVideoRectangleIsReportedOnceWhenItMovesAndNotWhileItIsHidden) {
    StartClient();
    Build();
    // Visibility, window position and destination are all set before Pause, so that the first
    // report already carries the final rectangle.
    ASSERT_EQ(window_->put_Visible(OATRUE), S_OK);
    ASSERT_EQ(window_->SetWindowPosition(100, 50, 320, 240), S_OK);
    ASSERT_EQ(video_control_->SetDestinationPosition(8, 6, 304, 228), S_OK);
    ASSERT_TRUE(SUCCEEDED(control_->Pause()));
    ASSERT_TRUE(WaitCount("VIDEO_WINDOW", 1));
    SeveralRounds();
    std::vector<LogRecord> reports = Commands("VIDEO_WINDOW");
    ASSERT_EQ(reports.size(), 1u) << "an unchanged window is reported once";
    // The reported corner is the window's plus the destination's offset: 100 + 8 = 108 and 50 + 6
    // = 56. The size is the destination's 304 by 228, not the window's 320 by 240.
    EXPECT_EQ(reports[0].Int("left"), 108);
    EXPECT_EQ(reports[0].Int("top"), 56);
    EXPECT_EQ(reports[0].Int("width"), 304);
    EXPECT_EQ(reports[0].Int("height"), 228);

    ASSERT_EQ(window_->SetWindowPosition(110, 50, 320, 240), S_OK);  // 10 pixels right
    ASSERT_TRUE(WaitCount("VIDEO_WINDOW", 2));
    SeveralRounds();
    reports = Commands("VIDEO_WINDOW");
    ASSERT_EQ(reports.size(), 2u);
    // 110 + 8 = 118; the top stays at 56 because only the horizontal position changed.
    EXPECT_EQ(reports[1].Int("left"), 118);
    EXPECT_EQ(reports[1].Int("top"), 56);

    // Hidden before it is moved: in the other order the thread could see the new position while
    // the window is still visible and report it.
    ASSERT_EQ(window_->put_Visible(OAFALSE), S_OK);
    ASSERT_EQ(window_->SetWindowPosition(300, 300, 320, 240), S_OK);
    SeveralRounds();
    EXPECT_EQ(Count("VIDEO_WINDOW"), 2u) << "a hidden window is not reported";
    Release();
    EXPECT_TRUE(FinishClient());
}

TEST_F(WindowVolumeE2e, VolumeBalanceAndTheMuteSwitchReachTheClientAsTheirCommands) {
    StartClient();
    Build();
    ComPtr<IBasicAudio> audio;
    ASSERT_EQ(renderer_->QueryInterface(IID_IBasicAudio, audio.OutVoid()), S_OK);
    ASSERT_TRUE(SUCCEEDED(control_->Pause()));  // starts the thread that follows the switch
    // Volume is in hundredths of a decibel, so this is 25 dB below full.
    EXPECT_EQ(audio->put_Volume(-2500), S_OK);
    EXPECT_EQ(audio->put_Balance(20000), S_OK);  // no range check: as given
    LONG v = 0;
    EXPECT_EQ(audio->get_Volume(&v), S_OK);
    EXPECT_EQ(v, -2500);

    mmr::os::HostMixerState muted;
    muted.muted = true;
    mmr::os::SetHostMixerState(muted);
    // The second command is the silence sent for the mute switch. Waiting for it before the next
    // put_Volume keeps the order of the commands fixed.
    ASSERT_TRUE(WaitCount("SET_VOLUME", 2));
    EXPECT_EQ(audio->put_Volume(500), S_OK);  // muted: silence goes out, 500 is kept
    EXPECT_EQ(audio->get_Volume(&v), S_OK);
    EXPECT_EQ(v, 500);
    mmr::os::SetHostMixerState({});
    // The third command is the silence sent for put_Volume(500) while muted, the fourth the kept
    // 500 once the mute is lifted.
    ASSERT_TRUE(WaitCount("SET_VOLUME", 4));
    audio.Reset();
    Release();
    EXPECT_TRUE(FinishClient());
    std::vector<int64_t> volumes;
    for (const LogRecord& r : Commands("SET_VOLUME"))
        volumes.push_back(r.Int("volume"));
    // In order: the volume set, the mute, the volume set while muted, the unmute. Silence is
    // -10000.
    EXPECT_EQ(volumes, (std::vector<int64_t>{-2500, -10000, -10000, 500}));
    std::vector<LogRecord> balance = Commands("SET_BALANCE");
    // One command for the one put_Balance: switching the mute on and off does not send the balance
    // again.
    ASSERT_EQ(balance.size(), 1u);
    EXPECT_EQ(balance[0].Int("balance"), 20000);
}

}  // namespace
}  // namespace mmr::test

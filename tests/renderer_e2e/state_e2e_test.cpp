// The state machine end to end: seeking and flushes, the owed end flushes of a stop, end of
// stream and completion, a client that vanishes mid-stream, and a failed send.
#include <csignal>
#include <cstring>
#include <thread>

#include "platform/com/activation.h"
#include "platform/host/graph/host_interfaces.h"
#include "renderer/mmrfilter.h"
#include "tests/renderer_e2e/e2e_fixture.h"
#include "tests/renderer_e2e/manual_source.h"

namespace mmr::test {
namespace {

using mmr::host::PinsOf;

std::string Hex(uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// The names of the state commands, or of the control packets, in log order. The two come on
// different connections, so only their order within each is fixed.
std::vector<std::string> Sequence(const std::vector<LogRecord>& log, bool packets = false) {
    std::vector<std::string> out;
    for (const LogRecord& r : log) {
        const std::string n = r.Str("name");
        if (!packets && r.Is("command") &&
            (n == "COLOR_KEY" || n == "PAUSE" || n == "RUN" || n == "STOP" || n == "BEGINFLUSH"))
            out.push_back(n);
        if (packets && r.Is("av") &&
            (n == "AUDIO_END_FLUSH" || n == "VIDEO_END_FLUSH" || n == "END_OF_STREAM"))
            out.push_back(n);
    }
    return out;
}

std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v)
        s += (s.empty() ? "" : " ") + x;
    return s;
}

class StateE2e : public RendererE2e {
protected:
    // Both inputs fed by hand, the output on the Video Renderer.
    void BuildManualGraph() {
        graph_ = MakeGraph();
        video_f_ =
            MakeManualSource(GUID_NULL, CompressedVideoType(MEDIASUBTYPE_WMV3, 32, 16), &video_);
        audio_f_ = MakeManualSource(GUID_NULL, PcmAudioType(), &audio_);
        ASSERT_EQ(graph_->AddFilter(video_f_.Get(), u"video"), S_OK);
        ASSERT_EQ(graph_->AddFilter(audio_f_.Get(), u"audio"), S_OK);
        ASSERT_EQ(graph_->Render(video_->Pin()), S_OK);
        ASSERT_EQ(graph_->Render(audio_->Pin()), S_OK);
        ASSERT_EQ(graph_->QueryInterface(IID_IMediaControl, control_.OutVoid()), S_OK);
    }
    void ReleaseGraph() {
        if (control_)
            control_->Stop();
        control_.Reset();
        video_f_.Reset();
        audio_f_.Reset();
        graph_.Reset();
    }

    ComPtr<IGraphBuilder> graph_;
    ComPtr<IMediaControl> control_;
    ComPtr<IBaseFilter> video_f_, audio_f_;
    ManualSource* video_ = nullptr;
    ManualSource* audio_ = nullptr;

    bool VanishMidStream();
};

TEST_F(StateE2e, SeekingThroughTheGraphFlushesOnceAndRestartsAtTheNewPosition) {
    StartClient();
    auto graph = MakeGraph();
    mmr::host::TestSourceConfig config = mmr::host::CompressedVideoSourceConfig(
        MEDIASUBTYPE_WMV3, FORMAT_VideoInfo, 320, 240, 25.0, 100);
    config.compressedBytes = 512;
    auto source = AddSource(graph.Get(), config, u"video");
    ASSERT_EQ(graph->Render(PinsOf(source.Get())[0].Get()), S_OK);
    ComPtr<IMediaControl> control;
    ASSERT_EQ(graph->QueryInterface(IID_IMediaControl, control.OutVoid()), S_OK);
    // Paused, the Video Renderer holds the first key frame, so the stream waits there.
    control->Pause();
    ASSERT_TRUE(WaitForLog([](const std::vector<LogRecord>& log) {
        for (const LogRecord& r : log)
            if (r.Is("av", "VIDEO_SAMPLE"))
                return true;
        return false;
    }));
    ComPtr<IMediaSeeking> seeking;
    ASSERT_EQ(graph->QueryInterface(IID_IMediaSeeking, seeking.OutVoid()), S_OK);
    LONGLONG to = 20000000;  // 2 s: sample 50
    ASSERT_EQ(seeking->SetPositions(&to, AM_SEEKING_AbsolutePositioning, nullptr,
                                    AM_SEEKING_NoPositioning),
              S_OK);
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    ASSERT_TRUE(WaitForEvent(graph.Get(), EC_COMPLETE, 20000));
    control->Stop();
    seeking.Reset();
    control.Reset();
    source.Reset();
    graph.Reset();
    ASSERT_TRUE(FinishClient());

    std::vector<LogRecord> log = Log();
    const std::string seq = Join(Sequence(log));
    EXPECT_EQ(Commands("BEGINFLUSH").size(), 2u) << seq;  // the seek's and the stop's
    EXPECT_EQ(Join(Sequence(log, true)), "VIDEO_END_FLUSH END_OF_STREAM");
    // The first sample after the flush is sample 50, at stream time 0, a discontinuity.
    bool flushed = false;
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].Is("av", "VIDEO_END_FLUSH"))
            flushed = true;
        if (!flushed || !log[i].Is("av", "VIDEO_SAMPLE"))
            continue;
        EXPECT_EQ(log[i].Int("discontinuity"), 1);
        EXPECT_EQ(log[i].Int("start"), 0);
        std::vector<uint8_t> want(512);
        LONG index = 50;
        for (size_t k = 0; k < want.size(); ++k)
            want[k] = static_cast<uint8_t>(index * 31 + k);
        std::memcpy(want.data(), &index, sizeof index);
        size_t j = i + 1;
        while (j < log.size() && !log[j].Is("av_payload"))
            ++j;  // other connections' lines may come in between
        ASSERT_LT(j, log.size());
        EXPECT_EQ(log[j].Str("checksum"), Hex(PayloadChecksum(want.data(), want.size())));
        break;
    }
    EXPECT_TRUE(flushed);
}

TEST_F(StateE2e, AFlushOfBothInputsAndAStopOweOneEndFlushPerInputAndSendThemBeforePause) {
    StartClient();
    BuildManualGraph();
    ASSERT_TRUE(SUCCEEDED(control_->Run()));
    REFERENCE_TIME t = 1, e = 400000;
    ASSERT_EQ(audio_->Push(std::vector<uint8_t>(64, 1), &t, &e), S_OK);
    ASSERT_EQ(video_->Push(std::vector<uint8_t>(64, 2), &t, &e), S_OK);
    // A demultiplexer flushes both outputs at once.
    ASSERT_EQ(video_->BeginFlush(), S_OK);
    ASSERT_TRUE(SUCCEEDED(audio_->BeginFlush()));
    ASSERT_EQ(video_->EndFlush(), S_OK);
    ASSERT_TRUE(SUCCEEDED(audio_->EndFlush()));
    // A second end flush without a new begin sends nothing.
    ASSERT_TRUE(SUCCEEDED(audio_->EndFlush()));
    ASSERT_EQ(audio_->Push(std::vector<uint8_t>(64, 3), &t, &e, true, true), S_OK);
    control_->Stop();
    control_->Stop();  // already stopped: STOP only
    ASSERT_TRUE(SUCCEEDED(control_->Pause()));
    ReleaseGraph();
    ASSERT_TRUE(FinishClient());
    // The flush: one BEGINFLUSH, one end flush per input. The stop: STOP, BEGINFLUSH, and the
    // owed end flushes with the next pause (sent before its PAUSE by the server; the client
    // logs the two connections as they come).
    EXPECT_EQ(Join(Sequence(Log())),
              "COLOR_KEY PAUSE RUN BEGINFLUSH STOP BEGINFLUSH STOP COLOR_KEY PAUSE STOP BEGINFLUSH "
              "STOP");
    EXPECT_EQ(Join(Sequence(Log(), true)),
              "VIDEO_END_FLUSH AUDIO_END_FLUSH AUDIO_END_FLUSH VIDEO_END_FLUSH");
}

// Plays a long stream and kills the client in the middle of it; true when the graph then
// completed within its bounds.
bool StateE2e::VanishMidStream() {
    auto graph = MakeGraph();
    mmr::host::TestSourceConfig config = mmr::host::CompressedVideoSourceConfig(
        MEDIASUBTYPE_WMV3, FORMAT_VideoInfo, 320, 240, 25.0, 1000000);
    config.compressedBytes = 65536;
    auto source = AddSource(graph.Get(), config, u"video");
    if (graph->Render(PinsOf(source.Get())[0].Get()) != S_OK)
        return false;
    ComPtr<IMediaControl> control;
    graph->QueryInterface(IID_IMediaControl, control.OutVoid());
    control->Run();
    WaitForLog([](const std::vector<LogRecord>& log) {
        int n = 0;
        for (const LogRecord& r : log)
            n += r.Is("av", "VIDEO_SAMPLE") ? 1 : 0;
        return n >= 20;
    });
    client_->Signal(SIGKILL);
    client_->Wait(5000);
    const bool completed = WaitForEvent(graph.Get(), EC_COMPLETE, 20000);
    ComPtr<IBaseFilter> renderer = Renderer(graph.Get());
    EXPECT_FALSE(renderer && static_cast<CTaviMMRFilter*>(renderer.Get())->HasNetworkServer());
    control->Stop();
    return completed;
}

TEST_F(StateE2e, AClientThatVanishesMidStreamCompletesTheGraph) {
    StartClient();
    EXPECT_TRUE(VanishMidStream());
}

// Both inputs stream as fast as the client reads when it is killed: each streaming thread may
// find the link broken while the other is still sending on it, and the one that closes the
// session must not destroy it under the other (a use after free under the address
// sanitizer).
TEST_F(StateE2e, AClientThatVanishesUnderBothStreamingThreadsCompletesTheGraph) {
    StartClient();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0)
            StartClient();
        auto graph = MakeGraph();
        mmr::host::TestSourceConfig video = mmr::host::CompressedVideoSourceConfig(
            MEDIASUBTYPE_WMV3, FORMAT_VideoInfo, 320, 240, 25.0, 1000000);
        video.compressedBytes = 65536;
        mmr::host::TestSourceConfig audio =
            mmr::host::PcmAudioSourceConfig(2, 44100, 16, 400000, 1000000);
        auto vsrc = AddSource(graph.Get(), video, u"video");
        auto asrc = AddSource(graph.Get(), audio, u"audio");
        ASSERT_EQ(graph->Render(PinsOf(vsrc.Get())[0].Get()), S_OK);
        ASSERT_EQ(graph->Render(PinsOf(asrc.Get())[0].Get()), S_OK);
        ComPtr<IMediaControl> control;
        ASSERT_EQ(graph->QueryInterface(IID_IMediaControl, control.OutVoid()), S_OK);
        ASSERT_TRUE(SUCCEEDED(control->Run()));
        ASSERT_TRUE(WaitForLog([](const std::vector<LogRecord>& log) {
            int v = 0, a = 0;
            for (const LogRecord& r : log) {
                v += r.Is("av", "VIDEO_SAMPLE") ? 1 : 0;
                a += r.Is("av", "AUDIO_SAMPLE") ? 1 : 0;
            }
            return v >= 10 && a >= 10;
        }));
        client_->Signal(SIGKILL);
        client_->Wait(5000);
        EXPECT_TRUE(WaitForEvent(graph.Get(), EC_COMPLETE, 20000));
        control->Stop();
    }
}

TEST_F(StateE2e, AfterAClientVanishedTheNextGraphOfTheProcessLinksAgain) {
    StartClient();
    ASSERT_TRUE(VanishMidStream());
    // The next player of the process links to a new client and plays.
    StartClient();
    auto next = MakeGraph();
    auto nextSource = AddSource(next.Get(),
                                mmr::host::CompressedVideoSourceConfig(
                                    MEDIASUBTYPE_WMV3, FORMAT_VideoInfo, 320, 240, 25.0, 10),
                                u"video");
    ASSERT_EQ(next->Render(PinsOf(nextSource.Get())[0].Get()), S_OK);
    ComPtr<IMediaControl> nextControl;
    ASSERT_EQ(next->QueryInterface(IID_IMediaControl, nextControl.OutVoid()), S_OK);
    ASSERT_TRUE(SUCCEEDED(nextControl->Run()));
    EXPECT_TRUE(WaitForEvent(next.Get(), EC_COMPLETE, 20000));
    nextControl->Stop();
    nextControl.Reset();
    nextSource.Reset();
    next.Reset();
    ASSERT_TRUE(FinishClient());
    EXPECT_EQ(Packets("VIDEO_SAMPLE").size(), 10u);
    EXPECT_EQ(Packets("END_OF_STREAM").size(), 1u);
}

TEST_F(StateE2e, AfterAFailedSendSamplesAreDroppedAndTheColourKeyGoesOn) {
    StartClient();
    BuildManualGraph();
    ComPtr<IBaseFilter> renderer = Renderer(graph_.Get());
    auto* filter = static_cast<CTaviMMRFilter*>(renderer.Get());
    ASSERT_TRUE(SUCCEEDED(control_->Run()));
    client_->Signal(SIGKILL);
    client_->Wait(5000);
    // Sends go into the socket's buffer until the reset comes back: a bounded number of them.
    REFERENCE_TIME t = 1, e = 400000;
    HRESULT hr = S_OK;
    int sent = 0;
    for (; sent < 1000 && hr == S_OK; ++sent) {
        t += 400000;
        e += 400000;
        hr = audio_->Push(std::vector<uint8_t>(60000, 4), &t, &e);
    }
    EXPECT_EQ(hr, S_FALSE) << "after " << sent << " samples";
    EXPECT_FALSE(filter->HasNetworkServer());
    // Later samples of either input are dropped with S_OK.
    EXPECT_EQ(audio_->Push(std::vector<uint8_t>(64, 5), &t, &e), S_OK);
    EXPECT_EQ(video_->Push(std::vector<uint8_t>(64, 5), &t, &e), S_OK);
    // Audio types are accepted again without asking anyone.
    auto pins = PinsOf(renderer.Get());
    IPin* audioPin = pins[0].Get();
    control_->Stop();
    ASSERT_EQ(graph_->Disconnect(audio_->Pin()), S_OK);
    ASSERT_EQ(graph_->Disconnect(audioPin), S_OK);
    EXPECT_EQ(graph_->ConnectDirect(audio_->Pin(), audioPin, nullptr), S_OK);
    // And the local renderer still gets its key frame after a Run.
    ComPtr<IPin> peer;
    ASSERT_EQ(pins[2]->ConnectedTo(peer.Out()), S_OK);
    ComPtr<IBaseFilter> vr = mmr::host::FilterOf(peer.Get());
    ComPtr<IMmrVideoRendererInfo> info;
    ASSERT_EQ(vr->QueryInterface(IID_IMmrVideoRendererInfo, info.OutVoid()), S_OK);
    const LONG frames = info->GetFrameCount();
    ASSERT_TRUE(SUCCEEDED(control_->Run()));
    EXPECT_EQ(video_->Push(std::vector<uint8_t>(64, 6), &t, &e), S_OK);
    EXPECT_EQ(info->GetFrameCount(), frames + 1);
    info.Reset();
    peer.Reset();
    pins.clear();
    vr.Reset();
    renderer.Reset();
    ReleaseGraph();
}

}  // namespace
}  // namespace mmr::test

// The renderer against a client that behaves like a real thin client rather than the
// reference one: it stops reading while paused, freezes, answers end of stream late or at
// once, and sees upstream flush its inputs one after the other. What the next run, the next
// seek and the client see afterwards.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <atomic>
#include <future>
#include <thread>

#include "netserver/process_state.h"
#include "netserver/server_impl.h"
#include "platform/com/activation.h"
#include "renderer/mmrfilter.h"
#include "tests/renderer_e2e/e2e_fixture.h"
#include "tests/renderer_e2e/manual_source.h"
#include "tests/support/scripted_client.h"

namespace mmr::test {
namespace {

using mmr::host::PinsOf;

bool IsPacket(const ClientRecord& r) {
    return !r.isCommand;
}

bool IsStateCommand(const ClientRecord& r) {
    return r.isCommand &&
           (r.id == mmr::RUN || r.id == mmr::PAUSE || r.id == mmr::STOP || r.id == mmr::BEGINFLUSH);
}

// Index of the n-th (from 1) record of `id`, or -1.
int IndexOf(const std::vector<ClientRecord>& rs, bool command, int32_t id, int n) {
    for (size_t i = 0; i < rs.size(); ++i)
        if (rs[i].isCommand == command && rs[i].id == id && --n == 0)
            return static_cast<int>(i);
    return -1;
}

// Width and height from a JPEG's baseline frame header; 0 x 0 when there is none.
std::pair<int, int> JpegSize(const std::vector<uint8_t>& j) {
    for (size_t i = 2; i + 8 < j.size(); ++i)
        if (j[i] == 0xFF && j[i + 1] == 0xC0)
            return {j[i + 7] << 8 | j[i + 8], j[i + 5] << 8 | j[i + 6]};
    return {0, 0};
}

class RealClientE2e : public RendererE2e {
protected:
    // The client, and the link's waits at `waitScale` of their length (the 1 s grace of a
    // blocked send included).
    void Start(ClientBehaviour behaviour, double waitScale = 1.0) {
        options_.waitScale = waitScale;
        mmr::MmrSetDefaultServerOptionsForTesting(&options_);
        client_kit_ = std::make_unique<ScriptedClient>(dir_.path() + "/chan", behaviour);
        ASSERT_TRUE(client_kit_->Listening());
    }
    void TearDown() override {
        ReleaseGraph();
        client_kit_.reset();
        mmr::MmrSetDefaultServerOptionsForTesting(nullptr);
        RendererE2e::TearDown();
    }

    // A PCM source of one-second buffers (176,400 bytes each), as fast as the renderer takes
    // them, rendered into the renderer.
    void BuildAudioGraph() {
        graph_ = MakeGraph();
        auto source =
            AddSource(graph_.Get(), mmr::host::PcmAudioSourceConfig(2, 44100, 16, 10000000, 100000),
                      u"audio");
        ASSERT_EQ(graph_->Render(PinsOf(source.Get())[0].Get()), S_OK);
        Controls();
    }
    // Inputs fed by hand: video (of `video`, none when GUID_NULL major type) and audio.
    void BuildManualGraph(const CMediaType* video, bool audio, LONG videoBuffer = 65536) {
        graph_ = MakeGraph();
        if (video != nullptr) {
            video_f_ = MakeManualSource(GUID_NULL, *video, &video_, videoBuffer);
            ASSERT_EQ(graph_->AddFilter(video_f_.Get(), u"video"), S_OK);
            ASSERT_EQ(graph_->Render(video_->Pin()), S_OK);
        }
        if (audio) {
            audio_f_ = MakeManualSource(GUID_NULL, PcmAudioType(), &audio_, 1 << 20);
            ASSERT_EQ(graph_->AddFilter(audio_f_.Get(), u"audio"), S_OK);
            ASSERT_EQ(graph_->Render(audio_->Pin()), S_OK);
        }
        Controls();
    }
    void Controls() {
        ASSERT_EQ(graph_->QueryInterface(IID_IMediaControl, control_.OutVoid()), S_OK);
        ASSERT_EQ(graph_->QueryInterface(IID_IMediaEvent, events_.OutVoid()), S_OK);
        renderer_ = Renderer(graph_.Get());
        ASSERT_TRUE(renderer_);
    }
    CTaviMMRFilter* Filter() { return static_cast<CTaviMMRFilter*>(renderer_.Get()); }
    void ReleaseGraph() {
        if (control_)
            control_->Stop();
        events_.Reset();
        control_.Reset();
        renderer_.Reset();
        video_f_.Reset();
        audio_f_.Reset();
        graph_.Reset();
    }
    // The EC_COMPLETE events queued now.
    int Completions() {
        int n = 0;
        LONG code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        while (events_->GetEvent(&code, &p1, &p2, 0) == S_OK) {
            events_->FreeEventParams(code, p1, p2);
            n += code == EC_COMPLETE ? 1 : 0;
        }
        return n;
    }
    // A command the client must answer after everything it sent before: once it returns,
    // the link's reader has handled whatever came from the client earlier.
    void RoundTrip() {
        ComPtr<IBasicAudio> audio;
        ASSERT_EQ(renderer_->QueryInterface(IID_IBasicAudio, audio.OutVoid()), S_OK);
        ASSERT_EQ(audio->put_Volume(-100), S_OK);
    }
    static bool WaitUntil(const std::function<bool()>& pred, int ms = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    static HRESULT Push(ManualSource* s, REFERENCE_TIME start, size_t bytes = 64, bool sync = true,
                        bool discontinuity = false) {
        REFERENCE_TIME stop = start + 400000;
        return s->Push(std::vector<uint8_t>(bytes, 7), &start, &stop, sync, discontinuity);
    }

    mmr::MmrServerOptions options_;
    std::unique_ptr<ScriptedClient> client_kit_;
    ComPtr<IGraphBuilder> graph_;
    ComPtr<IMediaControl> control_;
    ComPtr<IMediaEvent> events_;
    ComPtr<IBaseFilter> renderer_;
    ComPtr<IBaseFilter> video_f_, audio_f_;
    ManualSource* video_ = nullptr;
    ManualSource* audio_ = nullptr;
};

// A client whose buffer is full while paused stops reading; the audio streaming thread then
// blocks in its send. Stop must tell the client first: a client that reads again once told
// keeps its link and plays the next run; one that stays stuck loses it, within the grace.
TEST_F(RealClientE2e, StopTellsAPausedClientThatStoppedReadingBeforeItEndsTheBlockedSend) {
    struct Case {
        const char* what;
        bool frozen;  // stuck for good, not only while paused
        double waitScale;
    } cases[] = {
        {"reads again on STOP", false, 1.0},
        {"stays stuck", true, 0.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientBehaviour b;
        b.stopReadingWhilePaused = true;
        b.receiveBuffer = 65536;
        Start(b, c.waitScale);
        BuildAudioGraph();
        ASSERT_TRUE(SUCCEEDED(control_->Run()));
        ASSERT_TRUE(client_kit_->WaitForCount(false, mmr::AUDIO_SAMPLE, 2));
        ASSERT_TRUE(SUCCEEDED(control_->Pause()));
        if (c.frozen)
            client_kit_->Freeze();
        ASSERT_TRUE(client_kit_->WaitForReadingStopped());
        ASSERT_TRUE(WaitForBlockedAvSend());

        const auto start = std::chrono::steady_clock::now();
        control_->Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(client_kit_->Count(true, mmr::STOP), 1);
        EXPECT_EQ(client_kit_->Count(true, mmr::BEGINFLUSH), 1);
        if (c.frozen)
            EXPECT_TRUE(WaitUntil([&] { return !Filter()->HasNetworkServer(); }));
        else
            EXPECT_TRUE(Filter()->HasNetworkServer());
        if (!c.frozen) {
            ASSERT_TRUE(SUCCEEDED(control_->Run()));
            EXPECT_TRUE(client_kit_->WaitFor([](const std::vector<ClientRecord>& rs) {
                const int run = IndexOf(rs, true, mmr::RUN, 2);
                return run >= 0 && std::any_of(rs.begin() + run, rs.end(), [](const auto& r) {
                           return !r.isCommand && r.id == mmr::AUDIO_SAMPLE;
                       });
            })) << client_kit_->Sequence(IsStateCommand);
        }
        ReleaseGraph();
        client_kit_.reset();
    }
}

// Upstream flushes for a seek while its streaming thread is blocked on a frozen client. The
// seek tells the client (BEGINFLUSH) and ends the blocked send after the grace.
TEST_F(RealClientE2e, ASeekWhileTheClientIsFrozenIsBoundedByTheGraceOfABlockedSend) {
    // A receive buffer of its own size: one that the kernel tunes goes on growing for a
    // while after the client stops reading, and may take in a send that looked blocked.
    ClientBehaviour b;
    b.receiveBuffer = 65536;
    Start(b, 0.1);
    BuildAudioGraph();
    ASSERT_TRUE(SUCCEEDED(control_->Run()));
    ASSERT_TRUE(client_kit_->WaitForCount(false, mmr::AUDIO_SAMPLE, 2));
    client_kit_->Freeze();
    ASSERT_TRUE(client_kit_->WaitForReadingStopped());
    ASSERT_TRUE(WaitForBlockedAvSend());
    ComPtr<IMediaSeeking> seeking;
    ASSERT_EQ(graph_->QueryInterface(IID_IMediaSeeking, seeking.OutVoid()), S_OK);
    auto seek = std::async(std::launch::async, [&] {
        LONGLONG to = 0;
        return seeking->SetPositions(&to, AM_SEEKING_AbsolutePositioning, nullptr,
                                     AM_SEEKING_NoPositioning);
    });
    const bool bounded = seek.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(bounded) << "the seek waits for the frozen client";
    client_kit_->Thaw();  // lets an unbounded seek finish
    seek.wait();
    EXPECT_EQ(client_kit_->Count(true, mmr::BEGINFLUSH), 1);
    EXPECT_TRUE(WaitUntil([&] { return !Filter()->HasNetworkServer(); }));
    seeking.Reset();
}

// A question about a type (QueryAccept) on a connected video input changes nothing of it;
// a format change that comes with a sample does.
TEST_F(RealClientE2e, AQuestionAboutATypeChangesNothingOfAConnectedVideoInput) {
    Start({});
    CMediaType rgb = CompressedVideoType(MEDIASUBTYPE_RGB24, 320, 240);
    {
        SCOPED_TRACE("WMV3 asked about RGB24");
        CMediaType wmv3 = CompressedVideoType(MEDIASUBTYPE_WMV3, 320, 240);
        BuildManualGraph(&wmv3, false);
        IPin* input = PinsOf(renderer_.Get())[1].Get();
        EXPECT_NE(input->QueryAccept(&rgb), S_OK);
        ASSERT_TRUE(SUCCEEDED(control_->Run()));
        EXPECT_EQ(Push(video_, 1), S_OK);
        EXPECT_TRUE(client_kit_->WaitForCount(false, mmr::VIDEO_SAMPLE, 1));
        ReleaseGraph();
    }
    {
        SCOPED_TRACE("YUY2 320 x 240 asked about YUY2 640 x 480 and changed to 352 x 288");
        CMediaType small = Yuy2Type(320, 240);
        BuildManualGraph(&small, false, 352 * 288 * 2);
        IPin* input = PinsOf(renderer_.Get())[1].Get();
        CMediaType big = Yuy2Type(640, 480);
        EXPECT_EQ(input->QueryAccept(&big), S_OK);  // the client takes it
        ASSERT_TRUE(SUCCEEDED(control_->Run()));
        REFERENCE_TIME t = 1, e = 400000;
        EXPECT_EQ(video_->Push(std::vector<uint8_t>(320 * 240 * 2, 0x80), &t, &e), S_OK);
        CMediaType cif = Yuy2Type(352, 288);
        t += 400000;
        e += 400000;
        EXPECT_EQ(
            video_->Push(std::vector<uint8_t>(352 * 288 * 2, 0x80), &t, &e, true, false, &cif),
            S_OK);
        ASSERT_TRUE(client_kit_->WaitForCount(false, mmr::VIDEO_SAMPLE, 3));
        std::vector<std::pair<int, int>> sizes;
        for (const ClientRecord& r : client_kit_->Records())
            if (!r.isCommand && r.id == mmr::VIDEO_SAMPLE)
                sizes.push_back(JpegSize(r.payload));
        // After the WMV3 sample of the first case.
        EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{0, 0}, {320, 240}, {352, 288}}));
    }
}

// The client's message 16 for a stream that was stopped comes after the next Run: it must
// not complete the new run, whose own end completes it.
TEST_F(RealClientE2e, ALateEndOfStreamAnswerForAStoppedRunDoesNotCompleteTheNextRun) {
    ClientBehaviour b;
    b.endAnswer = ClientBehaviour::EndAnswer::OnRelease;
    Start(b);
    BuildManualGraph(nullptr, true);
    ASSERT_TRUE(SUCCEEDED(control_->Run()));
    ASSERT_EQ(Push(audio_, 1), S_OK);
    ASSERT_EQ(audio_->EndOfStream(), S_OK);
    ASSERT_TRUE(client_kit_->WaitForHeldEndAnswers(1));
    control_->Stop();
    ASSERT_TRUE(SUCCEEDED(control_->Run()));
    ASSERT_EQ(Push(audio_, 1), S_OK);
    client_kit_->ReleaseEndAnswers();  // the old stream's answer, late
    RoundTrip();
    EXPECT_EQ(Completions(), 0);
    // The new run's own end completes it.
    ASSERT_EQ(audio_->EndOfStream(), S_OK);
    ASSERT_TRUE(client_kit_->WaitForHeldEndAnswers(1));
    client_kit_->ReleaseEndAnswers();
    RoundTrip();
    EXPECT_EQ(Completions(), 1);
}

// With both inputs connected, END_OF_STREAM goes out only after both inputs have ended, so
// every sample reaches the client before it, whichever input ends first and however
// promptly the client answers.
TEST_F(RealClientE2e, EndOfStreamFollowsTheLastSampleOfEveryInput) {
    CMediaType wmv3 = CompressedVideoType(MEDIASUBTYPE_WMV3, 32, 16);
    for (bool videoFirst : {true, false}) {
        SCOPED_TRACE(videoFirst ? "video ends first" : "audio ends first");
        Start({});
        BuildManualGraph(&wmv3, true);
        ASSERT_TRUE(SUCCEEDED(control_->Run()));
        ManualSource* first = videoFirst ? video_ : audio_;
        ManualSource* second = videoFirst ? audio_ : video_;
        ASSERT_EQ(Push(first, 1), S_OK);
        ASSERT_EQ(Push(second, 1), S_OK);
        ASSERT_EQ(first->EndOfStream(), S_OK);
        ASSERT_EQ(Push(second, 400001), S_OK);
        ASSERT_EQ(Push(second, 800001), S_OK);
        RoundTrip();
        EXPECT_EQ(client_kit_->Count(false, mmr::END_OF_STREAM), 0);
        EXPECT_EQ(Completions(), 0);
        ASSERT_EQ(second->EndOfStream(), S_OK);
        ASSERT_TRUE(client_kit_->WaitForCount(false, mmr::END_OF_STREAM, 1));
        const std::string s = videoFirst ? "AUDIO_SAMPLE" : "VIDEO_SAMPLE";
        const std::string f = videoFirst ? "VIDEO_SAMPLE" : "AUDIO_SAMPLE";
        EXPECT_EQ(client_kit_->Sequence(IsPacket),
                  f + " " + s + " " + s + " " + s + " END_OF_STREAM");
        ASSERT_TRUE(WaitForEvent(graph_.Get(), EC_COMPLETE, 20000));
        ReleaseGraph();
        client_kit_.reset();
    }
}

// A splitter that flushes its outputs one after the other: every flush the client was told
// of ends on the client for each input, in either order.
TEST_F(RealClientE2e, AFlushOfOneInputAfterTheOtherEndsOnTheClientForEach) {
    CMediaType wmv3 = CompressedVideoType(MEDIASUBTYPE_WMV3, 32, 16);
    for (bool audioFirst : {true, false}) {
        SCOPED_TRACE(audioFirst ? "audio flushed first" : "video flushed first");
        Start({});
        BuildManualGraph(&wmv3, true);
        ASSERT_TRUE(SUCCEEDED(control_->Run()));
        ASSERT_EQ(Push(audio_, 1), S_OK);
        ASSERT_EQ(Push(video_, 1), S_OK);
        for (ManualSource* pin :
             audioFirst ? std::vector{audio_, video_} : std::vector{video_, audio_}) {
            ASSERT_TRUE(SUCCEEDED(pin->BeginFlush()));
            ASSERT_TRUE(SUCCEEDED(pin->EndFlush()));
        }
        ASSERT_EQ(Push(audio_, 1, 64, true, true), S_OK);
        ASSERT_TRUE(client_kit_->WaitForCount(false, mmr::AUDIO_SAMPLE, 2));
        RoundTrip();
        EXPECT_EQ(client_kit_->Count(true, mmr::BEGINFLUSH), 1);
        EXPECT_EQ(client_kit_->Sequence(IsPacket),
                  std::string("AUDIO_SAMPLE VIDEO_SAMPLE ") +
                      (audioFirst ? "AUDIO_END_FLUSH VIDEO_END_FLUSH"
                                  : "VIDEO_END_FLUSH AUDIO_END_FLUSH") +
                      " AUDIO_SAMPLE");
        // And a stop after it owes a new end flush for each input, sent at the next start.
        control_->Stop();
        ASSERT_TRUE(SUCCEEDED(control_->Pause()));
        EXPECT_TRUE(client_kit_->WaitForCount(false, mmr::AUDIO_END_FLUSH, 2, 5000));
        EXPECT_TRUE(client_kit_->WaitForCount(false, mmr::VIDEO_END_FLUSH, 2, 5000));
        ReleaseGraph();
        client_kit_.reset();
    }
}

// A JPEG frame carries the sample's sync and discontinuity flags only with its times; a
// compressed sample carries them whatever its times.
TEST_F(RealClientE2e, AJpegFrameCarriesItsFlagsOnlyWithItsTimes) {
    Start({});
    struct Case {
        bool yuy2;
        bool timed;
        int32_t flags;  // sync point and discontinuity as the packet carries them
    } cases[] = {{true, true, 1}, {true, false, 0}, {false, true, 1}, {false, false, 1}};
    for (bool yuy2 : {true, false}) {
        CMediaType type = yuy2 ? Yuy2Type(32, 16) : CompressedVideoType(MEDIASUBTYPE_WMV3, 32, 16);
        BuildManualGraph(&type, false);
        ASSERT_TRUE(SUCCEEDED(control_->Run()));
        for (const Case& c : cases) {
            if (c.yuy2 != yuy2)
                continue;
            SCOPED_TRACE(std::string(yuy2 ? "YUY2" : "WMV3") + (c.timed ? " with" : " without") +
                         " times");
            const int before = client_kit_->Count(false, mmr::VIDEO_SAMPLE);
            REFERENCE_TIME t = 1, e = 400000;
            EXPECT_EQ(video_->Push(std::vector<uint8_t>(32 * 16 * 2, 0x80), c.timed ? &t : nullptr,
                                   c.timed ? &e : nullptr, true, true),
                      S_OK);
            ASSERT_TRUE(client_kit_->WaitForCount(false, mmr::VIDEO_SAMPLE, before + 1));
            ClientRecord r;
            for (const ClientRecord& x : client_kit_->Records())
                if (!x.isCommand && x.id == mmr::VIDEO_SAMPLE)
                    r = x;
            EXPECT_EQ(r.av.timesValid, c.timed ? 1 : 0);
            EXPECT_EQ(r.av.syncPoint, c.flags);
            EXPECT_EQ(r.av.discontinuity, c.flags);
        }
        ReleaseGraph();
    }
}

// The audio input's end of stream waits in its send behind a sample blocked on a frozen
// client. Stop must still reach the bound it puts on a blocked send: the end of stream may
// not hold the filter lock meanwhile.
TEST_F(RealClientE2e, StopIsBoundedWhileTheAudioEndOfStreamWaitsBehindABlockedSend) {
    Start({}, 0.1);
    BuildManualGraph(nullptr, true);
    ASSERT_TRUE(SUCCEEDED(control_->Run()));
    client_kit_->Freeze();
    std::atomic<bool> streaming{true};
    std::thread samples([&] {
        REFERENCE_TIME t = 1;
        while (streaming && Push(audio_, t, 1 << 20) == S_OK)
            t += 400000;
    });
    ASSERT_TRUE(client_kit_->WaitForReadingStopped());
    ASSERT_TRUE(WaitForBlockedAvSend());
    std::atomic<pid_t> endTid{0};
    std::thread end([&] {
        endTid = static_cast<pid_t>(::syscall(SYS_gettid));
        audio_->EndOfStream();
    });
    while (endTid == 0)
        std::this_thread::yield();
    ASSERT_TRUE(WaitForThreadInSyscall(kSyscallFutex, endTid, 20000));
    auto stop = std::async(std::launch::async, [&] { return control_->Stop(); });
    const bool bounded = stop.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(bounded) << "Stop waits for the end of stream's send";
    streaming = false;
    client_kit_->Thaw();  // lets an unbounded stop finish
    stop.wait();
    end.join();
    samples.join();
}

// A sample send fails (the client went away) and the graph is told at once; the end of
// stream that upstream delivers afterwards must not tell it a second time, or a graph with
// a second renderer that has not finished would count two completions and complete.
TEST_F(RealClientE2e, AStreamThatLostItsClientCompletesOnceWhateverFollows) {
    Start({});
    BuildManualGraph(nullptr, true);
    // A second renderer that never finishes: the Video Renderer fed by hand.
    CMediaType rgb = CompressedVideoType(MEDIASUBTYPE_RGB32, 32, 16);
    auto* bmi = &reinterpret_cast<VIDEOINFOHEADER*>(rgb.Format())->bmiHeader;
    bmi->biBitCount = 32;
    bmi->biCompression = BI_RGB;
    ManualSource* other = nullptr;
    auto otherF = MakeManualSource(GUID_NULL, rgb, &other);
    ComPtr<IBaseFilter> vr;
    ASSERT_EQ(CoCreateInstance(CLSID_VideoRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               vr.OutVoid()),
              S_OK);
    ASSERT_EQ(graph_->AddFilter(otherF.Get(), u"other"), S_OK);
    ASSERT_EQ(graph_->AddFilter(vr.Get(), u"video renderer"), S_OK);
    ASSERT_EQ(graph_->ConnectDirect(other->Pin(), PinsOf(vr.Get())[0].Get(), nullptr), S_OK);
    ASSERT_TRUE(SUCCEEDED(control_->Run()));
    ASSERT_EQ(Push(audio_, 1), S_OK);
    client_kit_.reset();  // the client goes
    HRESULT hr = S_OK;
    REFERENCE_TIME t = 1;
    for (int n = 0; n < 1000 && hr == S_OK; ++n)
        hr = Push(audio_, t += 400000, 60000);
    ASSERT_EQ(hr, S_FALSE);
    EXPECT_TRUE(WaitUntil([&] { return !Filter()->HasNetworkServer(); }));
    audio_->EndOfStream();
    EXPECT_EQ(Completions(), 0) << "the graph completed with a renderer still playing";
    control_->Stop();
    vr.Reset();
    otherF.Reset();
}

}  // namespace
}  // namespace mmr::test

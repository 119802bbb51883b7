// Graph building and admission: the renderer is picked by merit, feeds only the Video
// Renderer, refuses graphs and upstream filters it must not work with, and hands the Video
// Renderer colour-key frames in each of the four output formats only while paused and once
// after each Run.
#include <thread>

#include "platform/com/activation.h"
#include "platform/host/graph/host_interfaces.h"
#include "platform/os/display.h"
#include "platform/os/trace.h"
#include "renderer/mmrfilter.h"
#include "tests/renderer_e2e/e2e_fixture.h"
#include "tests/renderer_e2e/manual_source.h"
#include "tests/support/fake_display.h"

namespace mmr::test {
namespace {

using mmr::host::PinsOf;

// Goes through class activation, so it relies on the registration made by the fixture. On success
// the caller owns the reference returned.
HRESULT CreateThroughCom(IBaseFilter** filter) {
    return CoCreateInstance(CLSID_TaviMMRFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                            reinterpret_cast<void**>(filter));
}

class GraphE2e : public RendererE2e {};

TEST_F(GraphE2e, RenderPicksTheRendererByMeritAndItsOutputFeedsOnlyTheVideoRenderer) {
    StartClient();
    auto graph = MakeGraph();
    auto video = AddSource(graph.Get(),
                           mmr::host::CompressedVideoSourceConfig(
                               MEDIASUBTYPE_WMV3, FORMAT_VideoInfo, 320, 240, 25, 5),
                           u"video");
    ASSERT_EQ(graph->Render(PinsOf(video.Get())[0].Get()), S_OK);
    ComPtr<IBaseFilter> renderer = Renderer(graph.Get());
    ASSERT_TRUE(renderer);
    auto pins = PinsOf(renderer.Get());
    ASSERT_EQ(pins.size(), 3u);
    // This order is relied on by the other tests here, which take index 0 as audio input, 1 as
    // video input and 2 as output.
    const char16_t* names[] = {u"Audio input pin", u"Video input pin", u"Output pin"};
    for (size_t i = 0; i < pins.size(); ++i) {
        PIN_INFO info{};
        ASSERT_EQ(pins[i]->QueryPinInfo(&info), S_OK);
        EXPECT_EQ(std::u16string(info.achName), names[i]);
        // QueryPinInfo returns a referenced filter. Without this release the renderer would
        // outlive the graph and its session would not end.
        info.pFilter->Release();
    }
    ComPtr<IPin> peer;
    ASSERT_EQ(pins[2]->ConnectedTo(peer.Out()), S_OK);
    ComPtr<IBaseFilter> downstream = mmr::host::FilterOf(peer.Get());
    CLSID clsid{};
    ASSERT_EQ(downstream->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_VideoRenderer));
    // Exactly three filters: nothing else took the stream or the output.
    EXPECT_EQ(FilterCount(graph.Get()), 3);
    // Seeking is the audio input's: not there while it is unconnected.
    ComPtr<IMediaSeeking> seeking;
    // Only video was rendered, so the audio input has no connection at this point.
    EXPECT_EQ(renderer->QueryInterface(IID_IMediaSeeking, seeking.OutVoid()), E_NOINTERFACE);
    // Every reference into the graph is dropped before waiting for the client. One left over could
    // keep the renderer alive, and with it the session whose DESTROY_PROXY is counted below.
    pins.clear();
    peer.Reset();
    downstream.Reset();
    renderer.Reset();
    video.Reset();
    graph.Reset();
    EXPECT_TRUE(FinishClient());
    EXPECT_EQ(Commands("INITIALIZE_PROXY").size(), 1u);
    EXPECT_EQ(Commands("DESTROY_PROXY").size(), 1u);
}

TEST_F(GraphE2e, GraphsHoldingAnotherRedirectionFilterOrTheDefaultRendererRefuseIt) {
    StartClient();
    HoldSession();
    std::vector<std::string> debug;
    // The sink appends to the local vector, which is cleared for each case so that the count below
    // concerns that case alone.
    mmr::os::SetDebugOutputSink([&](const std::string& text) { debug.push_back(text); });
    struct Case {
        const char* what;
        CLSID present;  // a filter of this class is in the graph first
        bool joins;
    } cases[] = {
        {"conflict filter", mmr::renderer::kConflictFilterClsid, false},
        {"default video renderer", CLSID_VideoRendererDefault, false},
        {"second instance", CLSID_TaviMMRFilter, false},
        {"video mixing renderer", CLSID_VideoMixingRenderer, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        debug.clear();
        auto graph = MakeGraph();
        ComPtr<IBaseFilter> first;
        // The second-instance case needs a real renderer. For the other classes a manual source
        // that carries the class id is enough.
        if (IsEqualCLSID(c.present, CLSID_TaviMMRFilter)) {
            ASSERT_EQ(CreateThroughCom(first.Out()), S_OK);
        } else {
            first = MakeManualSource(c.present, PcmAudioType(), nullptr);
        }
        ASSERT_EQ(graph->AddFilter(first.Get(), u"first"), S_OK);
        ComPtr<IBaseFilter> filter;
        ASSERT_EQ(CreateThroughCom(filter.Out()), S_OK);
        HRESULT hr = graph->AddFilter(filter.Get(), u"renderer");
        EXPECT_EQ(SUCCEEDED(hr), c.joins) << std::hex << hr;
        if (!c.joins) {
            EXPECT_EQ(hr, E_INVALIDARG);
        }
        const bool another = IsEqualCLSID(c.present, CLSID_TaviMMRFilter);
        // A refusal because of another instance is the one that is also reported as debug text;
        // the other two refusals are silent.
        EXPECT_EQ(debug.size(), another ? 1u : 0u);
        if (another && !debug.empty()) {
            EXPECT_EQ(debug[0], "***ANOTHER INSTANCE***");
        }
    }
    // The sink holds a reference to the local vector, so it is taken out before the test returns.
    mmr::os::SetDebugOutputSink({});
    ReleaseHeldSession();
    EXPECT_TRUE(FinishClient());
    // Sessions only for the filters that joined: the held one, the first instance and the one
    // beside the video mixing renderer.
    EXPECT_EQ(Commands("INITIALIZE_PROXY").size(), 3u);
}

TEST_F(GraphE2e, UpstreamFiltersOfTheRefusedClassesCannotConnect) {
    StartClient();
    auto graph = MakeGraph();
    ComPtr<IBaseFilter> renderer;
    ASSERT_EQ(CreateThroughCom(renderer.Out()), S_OK);
    ASSERT_EQ(graph->AddFilter(renderer.Get(), u"renderer"), S_OK);
    auto pins = PinsOf(renderer.Get());
    // The colour space converter appears twice because it is refused on the video input but
    // accepted on the audio input. The last row uses the same video type as the refused ones,
    // which shows that they fail for their class and not for their format.
    struct Case {
        const char* what;
        CLSID upstream;
        bool video;  // else audio
        bool connects;
    } cases[] = {
        {"colour space converter on video", CLSID_Colour, true, false},
        {"redirection renderer on video", CLSID_TaviMMRFilter, true, false},
        {"URL source on video", mmr::renderer::kUrlSourceFilterClsid, true, false},
        {"conflict filter on video", mmr::renderer::kConflictFilterClsid, true, false},
        {"redirection renderer on audio", CLSID_TaviMMRFilter, false, false},
        {"URL source on audio", mmr::renderer::kUrlSourceFilterClsid, false, false},
        {"conflict filter on audio", mmr::renderer::kConflictFilterClsid, false, false},
        {"colour space converter on audio", CLSID_Colour, false, true},
        {"a decoder on video", GUID_NULL, true, true},
    };
    // One renderer serves all the rows, so each row has to leave the input pin free for the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto source = MakeManualSource(
            c.upstream, c.video ? CompressedVideoType(MEDIASUBTYPE_WMV3, 320, 240) : PcmAudioType(),
            nullptr);
        ASSERT_EQ(graph->AddFilter(source.Get(), u"upstream"), S_OK);
        IPin* target = pins[c.video ? 1 : 0].Get();
        HRESULT hr = graph->ConnectDirect(PinsOf(source.Get())[0].Get(), target, nullptr);
        // The upstream pin's Connect reports the refusal in its own words.
        EXPECT_EQ(SUCCEEDED(hr), c.connects) << std::hex << hr;
        // The result is ignored because a refused row has no connection to break.
        graph->Disconnect(target);
        ASSERT_EQ(graph->RemoveFilter(source.Get()), S_OK);
    }
    pins.clear();
    renderer.Reset();
    graph.Reset();
    EXPECT_TRUE(FinishClient());
}

// Pushes one video sample on a thread of its own (the Video Renderer holds a paused one).
struct Pusher {
    // The sample is 100 bytes long and runs from 1 to 400000 in units of 100 ns, about 40 ms. The
    // thread borrows the source, so the source has to outlive the Pusher.
    explicit Pusher(ManualSource* s)
        : thread([s] {
              REFERENCE_TIME t = 1, e = 400000;
              s->Push(std::vector<uint8_t>(100, 7), &t, &e);
          }) {}
    // Joining here means that leaving the Pusher's scope waits until Push has returned. If the
    // sample is held by a paused renderer, something must release it first.
    ~Pusher() { thread.join(); }
    std::thread thread;
};

// Polls for up to 2000 * 5 ms, about 10 seconds, then reads the count once more for the answer.
// More than n frames also counts as success, so a caller that needs an exact number checks it
// separately.
bool WaitFrames(IMmrVideoRendererInfo* info, LONG n) {
    for (int i = 0; i < 2000 && info->GetFrameCount() < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return info->GetFrameCount() >= n;
}

TEST_F(GraphE2e, ColourKeyFramesInEachOutputFormatWhilePausedAndOnceAfterRun) {
    StartClient();
    HoldSession();
    // The pixel is one colour, red 16, green 0 and blue 16, in the byte order of each format. With
    // five bits 16 becomes 2, so RGB565 gives 2 << 11 | 2 = 0x1002, stored as 02 10, and RGB555
    // gives 2 << 10 | 2 = 0x0802, stored as 02 08.
    struct Case {
        int desktop;
        const GUID* subtype;
        std::vector<uint8_t> pixel;
    } cases[] = {
        {32, &MEDIASUBTYPE_RGB32, {0x10, 0x00, 0x10, 0x00}},
        {24, &MEDIASUBTYPE_RGB24, {0x10, 0x00, 0x10}},
        {16, &MEDIASUBTYPE_RGB565, {0x02, 0x10}},
        {16, &MEDIASUBTYPE_RGB555, {0x02, 0x08}},
    };
    // Doubles as the index into the output pin's type list, so the rows above must stay in the
    // order in which the renderer offers its formats.
    int position = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("output format " + std::to_string(position));
        mmr::test::FakeDisplay display(c.desktop);
        // The fake display is in force just while the renderer is created. The old one is put back
        // before anything can fail and leave a pointer to this local object behind.
        mmr::os::DisplayMode* oldDisplay = mmr::os::SetDisplayMode(&display);
        auto graph = MakeGraph();
        ComPtr<IBaseFilter> renderer;
        ASSERT_EQ(CreateThroughCom(renderer.Out()), S_OK);
        mmr::os::SetDisplayMode(oldDisplay);
        ASSERT_EQ(graph->AddFilter(renderer.Get(), u"renderer"), S_OK);
        ManualSource* video = nullptr;
        auto vf =
            MakeManualSource(GUID_NULL, CompressedVideoType(MEDIASUBTYPE_WMV3, 32, 16), &video);
        ASSERT_EQ(graph->AddFilter(vf.Get(), u"video"), S_OK);
        ComPtr<IBaseFilter> vr;
        ASSERT_EQ(CoCreateInstance(CLSID_VideoRenderer, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IBaseFilter, vr.OutVoid()),
                  S_OK);
        ASSERT_EQ(graph->AddFilter(vr.Get(), u"vr"), S_OK);
        ASSERT_EQ(graph->ConnectDirect(video->Pin(), PinsOf(renderer.Get())[1].Get(), nullptr),
                  S_OK);
        // The output's type at this position of its list.
        auto rpins = PinsOf(renderer.Get());
        IPin* out = rpins[2].Get();
        ComPtr<IEnumMediaTypes> types;
        ASSERT_EQ(out->EnumMediaTypes(types.Out()), S_OK);
        AM_MEDIA_TYPE* mt = nullptr;
        // Skips as many types as there were earlier rounds, none in the first.
        types->Skip(position);
        ASSERT_EQ(types->Next(1, &mt, nullptr), S_OK);
        EXPECT_TRUE(IsEqualGUID(mt->subtype, *c.subtype));
        // Passing the type explicitly pins the connection to this format instead of leaving the
        // choice to the two pins.
        HRESULT hr = graph->ConnectDirect(out, PinsOf(vr.Get())[0].Get(), mt);
        // Freed before the result is checked, because a failed ASSERT returns from the test at
        // once.
        DeleteMediaType(mt);
        ASSERT_EQ(hr, S_OK);

        ComPtr<IMmrVideoRendererInfo> info;
        ASSERT_EQ(vr->QueryInterface(IID_IMmrVideoRendererInfo, info.OutVoid()), S_OK);
        ComPtr<IMediaControl> control;
        ASSERT_EQ(graph->QueryInterface(IID_IMediaControl, control.OutVoid()), S_OK);
        ASSERT_TRUE(SUCCEEDED(control->Pause()));
        {
            // Push blocks in the paused Video Renderer, so it runs on its own thread while this
            // one inspects the frame.
            Pusher push(video);
            ASSERT_TRUE(WaitFrames(info.Get(), 1));
            std::vector<BYTE> frame;
            ASSERT_EQ(info->GetLastFrame(&frame, nullptr), S_OK);
            // Covers the first 32 pixels, one row of the 32 x 16 picture: 128 bytes at 32 bits, 96
            // at 24 bits and 64 at 16 bits.
            ASSERT_GE(frame.size(), c.pixel.size() * 32);
            // The Video Renderer has no window here, so the key falls back to 0x0F only when
            // no window was found; the stand-in has one, so every pixel is the key.
            for (size_t at = 0; at + c.pixel.size() <= c.pixel.size() * 32; at += c.pixel.size())
                ASSERT_EQ(
                    std::vector<uint8_t>(frame.begin() + at, frame.begin() + at + c.pixel.size()),
                    c.pixel)
                    << "pixel at byte " << at;
            // Has to stay inside this block. Run lets the Video Renderer give up the held sample,
            // and only then can the Pusher's destructor join its thread at the closing brace.
            ASSERT_TRUE(SUCCEEDED(control->Run()));
        }
        // Running: one frame for the first sample after Run, none after.
        for (int i = 0; i < 3; ++i)
            Pusher push(video);
        EXPECT_TRUE(WaitFrames(info.Get(), 2));
        // All three pushes have been joined by now, so a frame made for the second or third sample
        // would already show. The total is the paused frame plus the one after Run.
        EXPECT_EQ(info->GetFrameCount(), 2);
        control->Stop();
        ++position;
    }
    ReleaseHeldSession();
    EXPECT_TRUE(FinishClient());
    EXPECT_EQ(Commands("COLOR_KEY").size(), 4u);
}

}  // namespace
}  // namespace mmr::test

// The URL source filter and its colour-key output as objects: media types and pictures,
// frames and format changes, the connection rule, the session table and its callback,
// creation on a low-colour display, a second filter in one graph, and the input a player or
// a client can hand it that the filter's buffers or the picture cannot take. The client is
// the reference client, in-process, on the real host channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "client/client.h"
#include "netserver/process_state.h"
#include "netserver/records.h"
#include "platform/com/activation.h"
#include "platform/host/graph/host_interfaces.h"
#include "platform/os/display.h"
#include "platform/os/host_stand_ins.h"
#include "platform/os/trace.h"
#include "srcfilter/src_filter.h"
#include "srcfilter/src_video_stream.h"
#include "tests/srcfilter/src_fixture.h"

namespace mmr::srctest {
namespace {

using mmr::src::BuildColourKeyPicture;
using mmr::src::CMMRSrcVideoStream;
// Upper bound for polling the client's log. It is spent in full only when an expected line never
// comes, and it exceeds the longest answer delay configured here (3000 ms).
constexpr auto kWait = std::chrono::seconds(10);

// A video sink of a class other than the Video Renderer.
class OtherSink : public CBaseFilter {
    // Takes every video type, so a failed connection to this pin cannot be blamed on the media
    // type and must come from the output pin's own rule.
    class InPin : public CBaseInputPin {
    public:
        InPin(CBaseFilter* f, CCritSec* lock, HRESULT* phr)
            : CBaseInputPin(NAME("other"), f, lock, phr, MMR_WIDE("In")) {}
        HRESULT CheckMediaType(const CMediaType* mt) override {
            return *mt->Type() == MEDIATYPE_Video ? S_OK : S_FALSE;
        }
    };

public:
    // GUID_NULL as class id is what sets this sink apart from the Video Renderer. The base is
    // constructed before m_lock, so at this point only the lock's address may be used.
    OtherSink() : CBaseFilter(NAME("other sink"), nullptr, &m_lock, GUID_NULL) {
        HRESULT hr = S_OK;
        m_pin = new InPin(this, &m_lock, &hr);
    }
    // The filter owns its pin. The pin holds a pointer to m_lock, so it is deleted here in the
    // body, before the members are destroyed.
    ~OtherSink() override { delete m_pin; }
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? m_pin : nullptr; }
    CBaseInputPin* Pin() { return m_pin; }

private:
    CCritSec m_lock;
    InPin* m_pin = nullptr;
};

// Runs the reference client beside the filter and judges the filter by what the client logs: tests
// act on a graph, then search log_ for the commands that arrived. The client's log sink fills log_
// and the helpers read it, both under mu_.
class SrcFilterTest : public ::testing::Test {
protected:
    // The client's log sink uses mu_ and log_, which are declared after client_ and would
    // therefore be destroyed before it. Resetting the client here ends its logging while both
    // still exist.
    ~SrcFilterTest() override { client_.reset(); }

    // Both sinks are set before Start, so the log is complete from the first line on. A fatal
    // assertion needs a void function and ends only this helper, not the test that called it.
    void StartClient(client::ClientConfig config = {}) {
        config.channel_dir = world_.ChannelDir();
        // Width 640 with duration 0 is taken to mean that the test left open_url alone. It then
        // gets 320x240, seeking capabilities 0x7 and 600000000 units of 100 ns, which is 60
        // seconds. A test that really wants 640 wide must also set a duration.
        if (config.open_url.width == 640 && config.open_url.duration == 0)
            config.open_url = {320, 240, 0x7, 600000000};
        client_ = std::make_unique<client::Client>(config);
        client_->SetLogSink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mu_);
            log_.push_back(line);
        });
        client_->SetNoticeSink([](const std::string&) {});
        std::string error;
        ASSERT_TRUE(client_->Start(&error)) << error;
    }

    // Log lines with every one of `parts`.
    std::vector<std::string> Lines(const std::vector<std::string>& parts) {
        // Returns copies, so callers can inspect the result without the lock. Parts are matched as
        // plain substrings: "left":10 would also find "left":100, so values in one test must not
        // be prefixes of each other. An empty list matches every line.
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<std::string> out;
        for (const std::string& l : log_) {
            if (std::all_of(parts.begin(), parts.end(),
                            [&](const std::string& p) { return l.find(p) != std::string::npos; }))
                out.push_back(l);
        }
        return out;
    }
    // True once at least n lines match. The count covers everything logged since the log was last
    // empty, not just what follows this call, so a test waiting for a repeat passes the running
    // total. Lines takes the lock anew on each pass, so the sink can append during the sleep.
    bool WaitForLines(const std::vector<std::string>& parts, size_t n) {
        const auto end = std::chrono::steady_clock::now() + kWait;
        while (Lines(parts).size() < n) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // The commands the client received of that name, with every one of `parts`.
    std::vector<std::string> Sent(const char* name, std::vector<std::string> parts = {}) {
        // The quotes around the name make it match whole, so RUN does not match a longer name that
        // begins the same way. This is a snapshot: use WaitSent where the command may not have
        // been logged yet.
        parts.push_back("\"rec\":\"command\"");
        parts.push_back(std::string("\"name\":\"") + name + "\"");
        return Lines(parts);
    }
    bool WaitSent(const char* name, std::vector<std::string> parts, size_t n) {
        parts.push_back("\"rec\":\"command\"");
        parts.push_back(std::string("\"name\":\"") + name + "\"");
        return WaitForLines(parts, n);
    }

    // Creation goes through the class registered by SrcWorld, as it would for a player. The check
    // is non-fatal because a function that returns a value cannot use ASSERT, so a failure shows
    // up again in the caller.
    ComPtr<IBaseFilter> NewFilter() {
        ComPtr<IBaseFilter> f;
        EXPECT_EQ(CoCreateInstance(CLSID_TaviMMRSrcFilter, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IBaseFilter, f.OutVoid()),
                  S_OK);
        return f;
    }
    // A filter in a graph, loaded with `url`.
    HRESULT AddAndLoad(IGraphBuilder* graph, ComPtr<IBaseFilter>* filter, const std::string& url) {
        *filter = NewFilter();
        // The filter joins the graph before Load, because a Load that gives redirection up leaves
        // its fallback filter in that same graph.
        EXPECT_EQ(graph->AddFilter(filter->Get(), MMR_WIDE("source")), S_OK);
        ComPtr<IFileSourceFilter> source;
        EXPECT_EQ((*filter)->QueryInterface(IID_IFileSourceFilter, source.OutVoid()), S_OK);
        // The result is returned rather than checked, since some tests expect Load to fail.
        return source->Load(Wide(url).c_str(), nullptr);
    }
    // Null when the filter has no pin "1", which is how a test sees that Load made no stream. The
    // cast is unchecked, so pass only a filter of the source filter's own class. The returned
    // pointer holds no reference.
    static CMMRSrcVideoStream* StreamOf(IBaseFilter* filter) {
        ComPtr<IPin> pin;
        if (FAILED(filter->FindPin(MMR_WIDE("1"), pin.Out())) || !pin)
            return nullptr;
        return static_cast<CMMRSrcVideoStream*>(pin.Get());  // the graph holds the filter
    }

    SrcWorld world_;
    std::unique_ptr<client::Client> client_;
    std::mutex mu_;
    std::vector<std::string> log_;  // guarded by mu_
};

// The key is red 0, green 0, blue 16. In 24 and 32 bits blue is the first byte, 0x10. In 16 bits
// blue keeps its upper five bits, 16 / 8 = 2, stored low byte first as 02 00. Rows are padded to a
// multiple of four bytes: five 16-bit pixels take 10 bytes and the stride is 12.
TEST(ColourKeyPictureTest, EveryPixelInTheKeyRowsPaddedToTheStride) {
    struct Case {
        LONG width, height;
        int depth;
        size_t stride;
        std::vector<BYTE> pixel;
    } cases[] = {
        {320, 240, 24, 960, {0x10, 0x00, 0x00}},
        {320, 240, 32, 1280, {0x10, 0x00, 0x00, 0x00}},
        {320, 240, 16, 640, {0x02, 0x00}},
        {321, 3, 24, 964, {0x10, 0x00, 0x00}},  // 963 bytes of pixels, one of padding
        {5, 2, 16, 12, {0x02, 0x00}},
    };
    for (const Case& c : cases) {
        std::vector<BYTE> p = BuildColourKeyPicture(c.width, c.height, c.depth);
        // Fatal, because the loops below index the picture by stride and height and would read
        // past a shorter one.
        ASSERT_EQ(p.size(), c.stride * c.height) << c.width << "x" << c.height << "@" << c.depth;
        for (LONG y = 0; y < c.height; ++y) {
            for (size_t x = 0; x < c.stride; ++x) {
                // Bytes of real pixels in a row; what lies beyond them is padding and must be
                // zero. At 321 pixels and 24 bits this is 963, so only byte 963 of the 964 is
                // padding.
                const size_t px = c.pixel.size() * c.width;
                const BYTE want = x < px ? c.pixel[x % c.pixel.size()] : 0;
                ASSERT_EQ(p[y * c.stride + x], want) << "row " << y << " byte " << x;
            }
        }
    }
    EXPECT_EQ(BuildColourKeyPicture(320, 240, 24).size(), 230400u);
    // No picture for a depth without a key pattern or a size the stream does not take.
    for (auto [w, h, d] : {std::tuple{320, 240, 8},
                           {0, 240, 32},
                           {320, -1, 32},
                           {8193, 2, 32},
                           {0x7FFFFFFF, 0x7FFFFFFF, 32}})
        EXPECT_TRUE(BuildColourKeyPicture(w, h, d).empty()) << w << "x" << h << "@" << d;
}

TEST_F(SrcFilterTest, LoadSendsTheUrlAndOffersTheClientsPicture) {
    StartClient();
    auto graph = MakeGraph();
    ComPtr<IBaseFilter> filter;
    const std::string url = "http://media.example/clip.mpg";  // 29 characters
    ASSERT_EQ(AddAndLoad(graph.Get(), &filter, url), S_OK);
    // The length is in bytes of UTF-16 without a terminator: 29 characters times 2 is 58. Load has
    // waited for the client's answer, so a snapshot of the log is enough.
    auto open = Sent("OPEN_URL", {"\"length\":58", "\"url\":\"" + url + "\""});
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(CurFile(filter.Get()), url);

    CMMRSrcVideoStream* stream = StreamOf(filter.Get());
    ASSERT_NE(stream, nullptr);
    PIN_INFO info{};
    ASSERT_EQ(stream->QueryPinInfo(&info), S_OK);
    // QueryPinInfo hands out a counted reference to the filter, which would otherwise keep it
    // alive after the graph has gone.
    info.pFilter->Release();
    EXPECT_EQ(MmrWString(info.achName), MMR_WIDE("Video Output"));

    struct Case {
        int position;
        HRESULT hr;
        GUID subtype;
        WORD bits;
        DWORD masks[3];
    } cases[] = {
        {-1, E_INVALIDARG, {}, 0, {}},
        {0, S_OK, MEDIASUBTYPE_RGB32, 32, {}},
        {1, S_OK, MEDIASUBTYPE_RGB24, 24, {}},
        {2, S_OK, MEDIASUBTYPE_RGB565, 16, {0xF800, 0x07E0, 0x001F}},
        {3, S_OK, MEDIASUBTYPE_RGB555, 16, {0x7C00, 0x03E0, 0x001F}},
        {4, VFW_S_NO_MORE_ITEMS, {}, 0, {}},
    };
    for (const Case& c : cases) {
        CMediaType mt;
        ASSERT_EQ(stream->GetMediaType(c.position, &mt), c.hr) << c.position;
        // VFW_S_NO_MORE_ITEMS is a success code, so a FAILED test would let position 4 through to
        // the checks of a type that was never filled in.
        if (c.hr != S_OK)
            continue;
        // The block is a whole VIDEOINFO at every depth: 88 bytes of header and a 1036-byte union
        // of colours and masks make 1124, rounded up to 1128 for 8-byte alignment.
        ASSERT_EQ(mt.FormatLength(), 1128u);
        const auto* vi = reinterpret_cast<const VIDEOINFO*>(mt.Format());
        EXPECT_EQ(*mt.Type(), MEDIATYPE_Video);
        EXPECT_EQ(*mt.Subtype(), c.subtype) << c.position;
        EXPECT_TRUE(mt.IsFixedSize());
        EXPECT_FALSE(mt.IsTemporalCompressed());
        EXPECT_EQ(vi->bmiHeader.biWidth, 320);
        EXPECT_EQ(vi->bmiHeader.biHeight, 240);
        EXPECT_EQ(vi->bmiHeader.biBitCount, c.bits);
        // Leaving out the stride is right only because rows of 320 pixels need no padding: 640,
        // 960 and 1280 bytes are all multiples of four. Another width could need the padded row
        // length here.
        EXPECT_EQ(vi->bmiHeader.biSizeImage, 320u * 240 * c.bits / 8);
        EXPECT_EQ(mt.GetSampleSize(), vi->bmiHeader.biSizeImage);
        // The two 16-bit types have the same bit count, so the masks are what tells 565 from 555
        // in the format block. The deeper types leave them zero.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(vi->dwBitMasks[i], c.masks[i]) << c.position;
    }

    // Any fixed-size RGB video type is taken, whatever its format block; nothing else.
    CMediaType rgb24;
    rgb24.SetType(&MEDIATYPE_Video);
    rgb24.SetSubtype(&MEDIASUBTYPE_RGB24);
    rgb24.SetFormatType(&FORMAT_None);
    EXPECT_EQ(stream->CheckMediaType(&rgb24), S_OK);
    // A new CMediaType counts as fixed-size, which is why the type passed above without a sample
    // size being set. Clearing that flag is the only change, so it alone causes the refusal.
    rgb24.SetVariableSize();
    EXPECT_EQ(stream->CheckMediaType(&rgb24), E_INVALIDARG);
    CMediaType yuy2;
    yuy2.SetType(&MEDIATYPE_Video);
    yuy2.SetSubtype(&MEDIASUBTYPE_YUY2);
    EXPECT_EQ(stream->CheckMediaType(&yuy2), E_INVALIDARG);
    EXPECT_EQ(stream->CheckMediaType(nullptr), E_POINTER);

    // The seeking objects answer from the client's reply.
    ComPtr<IMediaSeeking> seeking;
    ASSERT_EQ(filter->QueryInterface(IID_IMediaSeeking, seeking.OutVoid()), S_OK);
    LONGLONG duration = 0;
    DWORD caps = 0;
    EXPECT_EQ(seeking->GetDuration(&duration), S_OK);
    EXPECT_EQ(duration, 600000000);
    EXPECT_EQ(seeking->GetCapabilities(&caps), S_OK);
    EXPECT_EQ(caps, 0x7u);
    ComPtr<IMediaPosition> position;
    ASSERT_EQ(stream->QueryInterface(IID_IMediaPosition, position.OutVoid()), S_OK);
    // Starts as -1, which is OATRUE, so the OAFALSE expected below must have been written by the
    // call.
    LONG back = -1;
    EXPECT_EQ(position->CanSeekBackward(&back), S_OK);
    EXPECT_EQ(back, OAFALSE);

    // A second Load is refused: the first URL keeps its session, its pin and its text.
    ComPtr<IFileSourceFilter> source;
    ASSERT_EQ(filter->QueryInterface(IID_IFileSourceFilter, source.OutVoid()), S_OK);
    EXPECT_EQ(source->Load(MMR_WIDE("qvmc://other/clip"), nullptr), E_UNEXPECTED);
    EXPECT_EQ(CurFile(filter.Get()), url);
    EXPECT_EQ(Sent("OPEN_URL").size(), 1u);
    ComPtr<IPin> second;
    EXPECT_EQ(filter->FindPin(MMR_WIDE("2"), second.Out()), VFW_E_NOT_FOUND);
}

// A player's other thread may ask for the seeking interfaces while Load still waits for the
// client's answer to OPEN_URL (Load holds the filter lock all that time; the question takes
// none). It finds none until Load has made them, and then whole objects.
TEST_F(SrcFilterTest, SeekingAskedForWhileLoadWaitsForTheClient) {
    client::ClientConfig config;
    // The delay holds Load inside its wait long enough for this thread to ask at least once before
    // the interfaces exist.
    config.commands[mmr::OPEN_URL].delay_ms = 300;
    StartClient(config);
    auto graph = MakeGraph();
    ComPtr<IBaseFilter> filter = NewFilter();
    ASSERT_EQ(graph->AddFilter(filter.Get(), MMR_WIDE("source")), S_OK);
    ComPtr<IFileSourceFilter> source;
    ASSERT_EQ(filter->QueryInterface(IID_IFileSourceFilter, source.OutVoid()), S_OK);
    std::atomic<bool> loaded{false};
    HRESULT loadHr = E_FAIL;
    std::thread load([&] {
        loadHr = source->Load(MMR_WIDE("qvmc://media.example/clip"), nullptr);
        loaded.store(true);
    });
    // Once the client has logged OPEN_URL, Load is under way and waiting for the delayed answer.
    ASSERT_TRUE(WaitSent("OPEN_URL", {}, 1));
    // From here on this thread shares nothing with Load but the filter itself.
    int before = 0;
    LONGLONG duration = 0;
    ComPtr<IMediaSeeking> seeking;
    ComPtr<IMediaPosition> position;
    for (;;) {
        // Read before the two queries, not after. If Load had already finished and a query still
        // fails, the interfaces are really missing. Read afterwards, the flag could turn true
        // between a failed query and the check, ending the loop too early.
        const bool done = loaded.load();
        if (filter->QueryInterface(IID_IMediaSeeking, seeking.OutVoid()) == S_OK &&
            filter->QueryInterface(IID_IMediaPosition, position.OutVoid()) == S_OK)
            break;
        if (done)
            break;
        ++before;
    }
    // loadHr is a plain variable written by the other thread; the join is what makes reading it
    // valid.
    load.join();
    ASSERT_EQ(loadHr, S_OK);
    // At least one query was answered while Load had not yet made the interfaces, so the questions
    // did overlap with the wait.
    EXPECT_GT(before, 0);
    ASSERT_TRUE(seeking);
    ASSERT_TRUE(position);
    EXPECT_EQ(seeking->GetDuration(&duration), S_OK);
    EXPECT_EQ(duration, 600000000);
    REFTIME length = 0;
    EXPECT_EQ(position->get_Duration(&length), S_OK);
    EXPECT_DOUBLE_EQ(length, 60.0);
}

TEST_F(SrcFilterTest, ConnectsOnlyToTheVideoRendererAndSendsTheWindowOnlyWhenItMoves) {
    StartClient();
    auto graph = MakeGraph();
    ASSERT_EQ(graph->RenderFile(MMR_WIDE("http://host/clip.mpg"), nullptr), S_OK);
    const std::vector<CLSID> classes = FilterClasses(graph.Get());
    // Source first, renderer second and nothing between them: the stream's type went to the
    // renderer without a converter.
    ASSERT_EQ(classes, (std::vector<CLSID>{CLSID_TaviMMRSrcFilter, CLSID_VideoRenderer}));
    auto source = FilterNamed(graph.Get(), MMR_WIDE("http://host/clip.mpg"));
    ASSERT_TRUE(source);
    CMMRSrcVideoStream* stream = StreamOf(source.Get());
    ASSERT_NE(stream, nullptr);

    // Another filter's input pin is refused, even one that takes the same video.
    ComPtr<IPin> rendererPin;
    ASSERT_EQ(stream->ConnectedTo(rendererPin.Out()), S_OK);
    // Disconnect breaks one end only, so the renderer's pin and the stream are each disconnected
    // before either is tried again.
    ASSERT_EQ(graph->Disconnect(rendererPin.Get()), S_OK);
    ASSERT_EQ(graph->Disconnect(stream), S_OK);
    auto* other = new OtherSink;
    // A base-class object starts with a count of zero, so the first matched AddRef and Release
    // during Connect would delete it. This reference keeps it until the NonDelegatingRelease
    // below, which destroys it.
    other->NonDelegatingAddRef();
    EXPECT_EQ(stream->Connect(other->Pin(), nullptr), E_INVALIDARG);
    EXPECT_FALSE(other->Pin()->IsConnected());
    other->NonDelegatingRelease();
    ASSERT_EQ(stream->Connect(rendererPin.Get(), nullptr), S_OK);

    auto renderer = FilterNamed(graph.Get(), MMR_WIDE("Video Renderer"));
    ASSERT_TRUE(renderer);
    ComPtr<IVideoWindow> window;
    ComPtr<IBasicVideo> video;
    ASSERT_EQ(renderer->QueryInterface(IID_IVideoWindow, window.OutVoid()), S_OK);
    ASSERT_EQ(renderer->QueryInterface(IID_IBasicVideo, video.OutVoid()), S_OK);
    // Window and destination differ in size on purpose. The command must carry the window's
    // origin, 100 and 50, with the destination's 320x240 rather than the window's 400x300.
    ASSERT_EQ(window->SetWindowPosition(100, 50, 400, 300), S_OK);
    ASSERT_EQ(video->SetDestinationPosition(0, 0, 320, 240), S_OK);

    ComPtr<IMediaControl> control;
    ASSERT_EQ(graph->QueryInterface(IID_IMediaControl, control.OutVoid()), S_OK);
    // Greater or equal, since Pause may return S_FALSE, a success code, while the change of state
    // is still being completed.
    ASSERT_GE(control->Pause(), S_OK);
    ASSERT_TRUE(WaitSent("VIDEO_WINDOW",
                         {"\"left\":100", "\"top\":50", "\"width\":320", "\"height\":240"}, 1));
    // The worker and the tracking thread both look; an unchanged window is not sent again.
    EXPECT_FALSE(stream->ReportVideoWindow());
    // Gives the tracking thread time to look again; a repeat of the same position would raise the
    // count above one.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(Sent("VIDEO_WINDOW").size(), 1u);
    ASSERT_EQ(window->SetWindowPosition(101, 50, 400, 300), S_OK);
    ASSERT_TRUE(WaitSent("VIDEO_WINDOW", {"\"left\":101", "\"top\":50"}, 1));
    EXPECT_EQ(Sent("VIDEO_WINDOW").size(), 2u);
    // Stopping ends the worker's streaming, so the FillBuffer call below is the only one and the
    // count of COLOR_KEY commands cannot move on its own.
    ASSERT_EQ(control->Stop(), S_OK);

    // A sample that carries a new format makes the frames follow it and sends the key again.
    const size_t keys = Sent("COLOR_KEY", {"\"red\":0", "\"green\":0", "\"blue\":16"}).size();
    EXPECT_EQ(keys, 1u);
    ComPtr<IMemAllocator> alloc;
    HRESULT hr = S_OK;
    auto* mem = new CMemAllocator(NAME("test"), nullptr, &hr);
    // The new allocator has a count of zero; this query gives alloc the reference that owns it.
    mem->NonDelegatingQueryInterface(IID_IMemAllocator, alloc.OutVoid());
    // One buffer of exactly one 640x480 frame at 32 bits, 1228800 bytes, so the larger format fits
    // although the connection was made at 320x240. The properties must be set before Commit.
    ALLOCATOR_PROPERTIES want{1, 640 * 480 * 4, 1, 0}, got{};
    ASSERT_EQ(alloc->SetProperties(&want, &got), S_OK);
    ASSERT_EQ(alloc->Commit(), S_OK);
    IMediaSample* sample = nullptr;
    ASSERT_EQ(alloc->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
    CMediaType big;
    big.SetType(&MEDIATYPE_Video);
    big.SetSubtype(&MEDIASUBTYPE_RGB32);
    big.SetFormatType(&FORMAT_VideoInfo);
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(big.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
    *vih = VIDEOINFOHEADER{};
    vih->bmiHeader = {sizeof(BITMAPINFOHEADER), 640, 480, 1, 32, BI_RGB, 640 * 480 * 4, 0, 0, 0, 0};
    // A type attached to a sample is how a renderer announces a format change, so FillBuffer meets
    // it here as it would while streaming.
    ASSERT_EQ(sample->SetMediaType(&big), S_OK);
    ASSERT_EQ(stream->FillBuffer(sample), S_OK);
    EXPECT_EQ(Sent("COLOR_KEY", {"\"blue\":16"}).size(), 2u);
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    ASSERT_EQ(sample->GetActualDataLength(), 640 * 480 * 4);
    for (size_t i = 0; i < 640u * 480 * 4; ++i)
        ASSERT_EQ(data[i], i % 4 == 0 ? 0x10 : 0x00) << i;
    REFERENCE_TIME start = 0, stop = 0;
    ASSERT_EQ(sample->GetTime(&start, &stop), S_OK);
    // In units of 100 ns a frame lasts 0.2 seconds, which is five frames a second.
    EXPECT_EQ(stop - start, 2000000);
    EXPECT_EQ(sample->IsSyncPoint(), S_OK);
    // The allocator frees its memory only when its samples have come back, so the sample is
    // released before Decommit.
    sample->Release();
    alloc->Decommit();
}

// Reports a constant depth in place of the real display; returning true says that the depth is
// known.
class FixedDisplay : public os::DisplayMode {
public:
    explicit FixedDisplay(DWORD bits) : m_bits(bits) {}
    bool CurrentBitsPerPixel(DWORD* bits) override {
        *bits = m_bits;
        return true;
    }

private:
    DWORD m_bits;
};

TEST_F(SrcFilterTest, CreationBelowFifteenBitsPerPixelYieldsTheUrlReader) {
    // 15 is the boundary itself and still gives the source filter; only depths below it yield the
    // URL reader.
    for (auto [bits, want] : {std::pair{DWORD{8}, CLSID_URLReader},
                              {DWORD{15}, CLSID_TaviMMRSrcFilter},
                              {DWORD{32}, CLSID_TaviMMRSrcFilter}}) {
        FixedDisplay display(bits);
        // The display mode is shared by the whole process. It is needed only during creation and
        // is put back before the local display goes out of scope.
        os::DisplayMode* previous = os::SetDisplayMode(&display);
        ComPtr<IBaseFilter> f;
        ASSERT_EQ(CoCreateInstance(CLSID_TaviMMRSrcFilter, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IBaseFilter, f.OutVoid()),
                  S_OK);
        os::SetDisplayMode(previous);
        CLSID id{};
        ASSERT_EQ(f->GetClassID(&id), S_OK);
        EXPECT_EQ(id, want) << bits << " bits per pixel";
        // Either way a player gets a source filter it can load.
        ComPtr<IFileSourceFilter> source;
        EXPECT_EQ(f->QueryInterface(IID_IFileSourceFilter, source.OutVoid()), S_OK);
    }
}

TEST_F(SrcFilterTest, ArgumentsBeforeLoadAndASecondFilterInOneGraph) {
    ComPtr<IBaseFilter> filter = NewFilter();
    ComPtr<IFileSourceFilter> source;
    ASSERT_EQ(filter->QueryInterface(IID_IFileSourceFilter, source.OutVoid()), S_OK);
    EXPECT_EQ(CurFile(filter.Get()), "<none>");
    EXPECT_EQ(source->GetCurFile(nullptr, nullptr), E_POINTER);
    EXPECT_EQ(source->Load(nullptr, nullptr), E_POINTER);
    ComPtr<IMediaSeeking> seeking;  // only once a URL is redirected
    EXPECT_EQ(filter->QueryInterface(IID_IMediaSeeking, seeking.OutVoid()), E_NOINTERFACE);

    std::vector<std::string> debug;
    // The sink writes to the local vector, so it is taken out again before the test ends.
    os::SetDebugOutputSink([&](const std::string& text) { debug.push_back(text); });
    auto graph = MakeGraph();
    ComPtr<IBaseFilter> second = NewFilter();
    EXPECT_EQ(graph->AddFilter(filter.Get(), MMR_WIDE("first")), S_OK);
    EXPECT_EQ(graph->AddFilter(second.Get(), MMR_WIDE("second")), E_INVALIDARG);
    os::SetDebugOutputSink({});
    EXPECT_EQ(debug, std::vector<std::string>{"***ANOTHER INSTANCE***"});
    EXPECT_EQ(FilterClasses(graph.Get()), std::vector<CLSID>{CLSID_TaviMMRSrcFilter});
    // The one left out joins another graph.
    auto other = MakeGraph();
    // The refusal belongs to the first graph and leaves no mark on the filter, which another graph
    // accepts.
    EXPECT_EQ(other->AddFilter(second.Get(), MMR_WIDE("second")), S_OK);
}

// Text the 8-bit buffers cannot take is sent to the client whole and stored whole; only
// the transport settings are not applied to it.
TEST_F(SrcFilterTest, LongAndUnconvertibleUrlsReachTheClientWhole) {
    world_.SetTransport("http", "Real Transport", "rtsp");
    const std::string longProtocol(100, 'p');
    // The long protocol has a transport setting of its own, so its URL stays unchanged because of
    // its length and not for want of a setting.
    world_.SetTransport(longProtocol, "Real Transport", "rtsp");
    StartClient();
    MmrWString surrogate = MMR_WIDE("http://host/a");
    // A low surrogate with no high one before it is not a valid character, so the URL has no 8-bit
    // form.
    surrogate.push_back(static_cast<WCHAR>(0xDC00));
    surrogate += MMR_WIDE(".mpg");
    // The fixed parts are 9 and 4 characters, hence the 13. At 299 characters the transport is
    // still applied and http becomes rtsp; one character more and the URL is kept as given.
    const MmrWString fits = Wide("http://h/" + std::string(299 - 13, 'a') + ".mpg");
    const MmrWString over = Wide("http://h/" + std::string(300 - 13, 'a') + ".mpg");
    const struct {
        MmrWString url;
        MmrWString stored;
    } cases[] = {
        {fits, MMR_WIDE("rtsp") + fits.substr(4)},
        {over, over},
        {Wide("http://host/" + std::string(5000, 'x') + ".mpg"),
         Wide("http://host/" + std::string(5000, 'x') + ".mpg")},
        {Wide(longProtocol + "://host/clip.mpg"), Wide(longProtocol + "://host/clip.mpg")},
        {surrogate, surrogate},
        {Wide("http//host/clip.mpg"), Wide("http//host/clip.mpg")},  // no colon: as given
    };
    std::vector<std::string> debug;
    os::SetDebugOutputSink([&](const std::string& text) { debug.push_back(text); });
    size_t sent = 0;
    for (const auto& c : cases) {
        auto graph = MakeGraph();
        ComPtr<IBaseFilter> filter = NewFilter();
        ASSERT_EQ(graph->AddFilter(filter.Get(), MMR_WIDE("source")), S_OK);
        ComPtr<IFileSourceFilter> source;
        ASSERT_EQ(filter->QueryInterface(IID_IFileSourceFilter, source.OutVoid()), S_OK);
        ASSERT_EQ(source->Load(c.url.c_str(), nullptr), S_OK) << c.url.size();
        ++sent;
        ASSERT_TRUE(WaitSent("OPEN_URL", {}, sent));
        const std::string length = "\"length\":" + std::to_string(2 * c.stored.size());
        // Every case has a different length (598, 600, 10032, 232, 36 and 38 bytes), so one match
        // over the whole log identifies this case's command.
        EXPECT_EQ(Sent("OPEN_URL", {length}).size(), 1u) << c.url.size();
        LPOLESTR name = nullptr;
        ASSERT_EQ(source->GetCurFile(&name, nullptr), S_OK);
        EXPECT_TRUE(name != nullptr && MmrWString(name) == c.stored) << c.url.size();
        // GetCurFile returns a copy that the caller must free with the COM task allocator.
        CoTaskMemFree(name);
        EXPECT_NE(StreamOf(filter.Get()), nullptr);
    }
    os::SetDebugOutputSink({});
    EXPECT_EQ(debug, std::vector<std::string>{" not a valid url"});
}

TEST_F(SrcFilterTest, ReplyWithoutAUsablePictureGivesRedirectionUp) {
    for (auto [w, h] : {std::pair{0, 0}, {-320, 240}, {100000, 100000}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        client::ClientConfig config;
        // None of these widths is 640, so StartClient leaves the sizes as they are.
        config.open_url = {w, h, 1, 600000000};
        StartClient(config);
        {
            auto graph = MakeGraph();
            ComPtr<IBaseFilter> filter;
            EXPECT_EQ(AddAndLoad(graph.Get(), &filter, "qvmc://host/x"),
                      HRESULT_FROM_WIN32(50));  // the host's URL reader has no network
            EXPECT_EQ(StreamOf(filter.Get()), nullptr);
            auto fallback = FilterNamed(graph.Get(), MMR_WIDE("URL Src Filter"));
            ASSERT_TRUE(fallback);
            CLSID id{};
            fallback->GetClassID(&id);
            EXPECT_EQ(id, CLSID_URLReader);
            // OPEN_URL has already been answered by the time the picture is rejected, so giving up
            // must also tell the client to drop its side.
            EXPECT_TRUE(WaitSent("DESTROY_PROXY", {}, 1));
        }
        // The client goes before the log is cleared, so no late line of this round can be counted
        // in the next one.
        client_.reset();
        std::lock_guard<std::mutex> lock(mu_);
        log_.clear();
    }
}

TEST_F(SrcFilterTest, EndOfStreamMessageCompletesOnlyItsOwnSession) {
    StartClient();
    auto a = MakeGraph();
    auto b = MakeGraph();
    ASSERT_EQ(a->RenderFile(MMR_WIDE("qvmc://host/a"), nullptr), S_OK);
    ASSERT_EQ(b->RenderFile(MMR_WIDE("qvmc://host/b"), nullptr), S_OK);
    auto sa = FilterNamed(a.Get(), MMR_WIDE("qvmc://host/a"));
    auto sb = FilterNamed(b.Get(), MMR_WIDE("qvmc://host/b"));
    auto* fa = static_cast<CTaviMMRSrcFilter*>(static_cast<IBaseFilter*>(sa.Get()));
    auto* fb = static_cast<CTaviMMRSrcFilter*>(static_cast<IBaseFilter*>(sb.Get()));
    // Slots are filled in the order the filters were made, which is what ties the session numbers
    // below to A and B.
    EXPECT_EQ(CTaviMMRSrcFilter::FilterInSlotForTesting(0), fa);
    EXPECT_EQ(CTaviMMRSrcFilter::FilterInSlotForTesting(1), fb);
    ComPtr<IMediaControl> ca, cb;
    a->QueryInterface(IID_IMediaControl, ca.OutVoid());
    b->QueryInterface(IID_IMediaControl, cb.OutVoid());
    ASSERT_GE(ca->Pause(), S_OK);
    ASSERT_GE(cb->Pause(), S_OK);
    ComPtr<IMediaEvent> ea, eb;
    a->QueryInterface(IID_IMediaEvent, ea.OutVoid());
    b->QueryInterface(IID_IMediaEvent, eb.OutVoid());

    // Another event, or a slot no filter holds, is ignored.
    CTaviMMRSrcFilter::SourceEventCallback(mmr::VIDEO_WINDOW, nullptr, 0, 0);
    CTaviMMRSrcFilter::SourceEventCallback(mmr::CLIENT_END_OF_STREAM, nullptr, 0, 7);
    LONG code = 0;
    // E_ABORT is how WaitForCompletion reports that its time ran out, here meaning that no
    // completion arrived.
    EXPECT_EQ(ea->WaitForCompletion(50, &code), E_ABORT);
    // Session 33 is slot 1: B completes, whatever its state, and A does not.
    CTaviMMRSrcFilter::SourceEventCallback(mmr::CLIENT_END_OF_STREAM, nullptr, 0, 33);
    EXPECT_EQ(eb->WaitForCompletion(5000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    EXPECT_EQ(ea->WaitForCompletion(50, &code), E_ABORT);

    // A filter that has gone is out of the table before it is destroyed.
    ca->Stop();
    // Interfaces obtained from the graph keep it alive, so every reference to A's graph and filter
    // must go before the filter is destroyed. From here on fa must not be dereferenced.
    ca = ComPtr<IMediaControl>();
    ea = ComPtr<IMediaEvent>();
    sa = ComPtr<IBaseFilter>();
    a = ComPtr<IGraphBuilder>();
    EXPECT_EQ(CTaviMMRSrcFilter::FilterInSlotForTesting(0), nullptr);
    CTaviMMRSrcFilter::SourceEventCallback(mmr::CLIENT_END_OF_STREAM, nullptr, 0, 0);
    cb->Stop();
}

// The tracking thread follows the speakers' mute switch while paused, rests while the graph
// runs after a pause, and leaving the graph waits only for the command it is in.
TEST_F(SrcFilterTest, TrackingThreadPollsWhilePausedAndRestsWhileRunning) {
    os::HostMixerState unmuted;
    os::SetHostMixerState(unmuted);
    client::ClientConfig config;
    // Each SET_VOLUME keeps its caller waiting for 600 ms, which makes it possible to leave the
    // graph while an exchange is still open.
    config.commands[mmr::SET_VOLUME].delay_ms = 600;
    StartClient(config);
    auto graph = MakeGraph();
    ASSERT_EQ(graph->RenderFile(MMR_WIDE("qvmc://host/x"), nullptr), S_OK);
    ComPtr<IBasicAudio> audio;
    ASSERT_EQ(FilterNamed(graph.Get(), MMR_WIDE("qvmc://host/x"))
                  ->QueryInterface(IID_IBasicAudio, audio.OutVoid()),
              S_OK);
    ASSERT_EQ(audio->put_Volume(-2500), S_OK);
    ComPtr<IMediaControl> control;
    graph->QueryInterface(IID_IMediaControl, control.OutVoid());
    ASSERT_GE(control->Pause(), S_OK);

    os::HostMixerState muted = unmuted;
    muted.muted = true;
    os::SetHostMixerState(muted);
    // -10000 is silence on the IBasicAudio scale: the mute switch reaches the client as a volume,
    // without any call to put_Volume.
    ASSERT_TRUE(WaitSent("SET_VOLUME", {"\"volume\":-10000"}, 1));
    ASSERT_GE(control->Run(), S_OK);  // from paused: the thread rests
    ASSERT_TRUE(WaitSent("RUN", {}, 1));
    // Unmuted while the thread rests. A thread still polling would send -2500 again within the
    // sleep; the count of one shows that it did not.
    os::SetHostMixerState(unmuted);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(Sent("SET_VOLUME", {"\"volume\":-2500"}).size(), 1u);  // only the put_Volume
    ASSERT_GE(control->Pause(), S_OK);                               // woken
    ASSERT_TRUE(WaitSent("SET_VOLUME", {"\"volume\":-2500"}, 2));

    // Inside a slow exchange (600 ms) when the filter leaves its graph: the leave waits for
    // that one answer, not more.
    os::SetHostMixerState(muted);
    // The client logs the command when it arrives and answers 600 ms later, so the teardown below
    // begins inside that exchange.
    ASSERT_TRUE(WaitSent("SET_VOLUME", {"\"volume\":-10000"}, 2));
    const auto start = std::chrono::steady_clock::now();
    control->Stop();
    control = ComPtr<IMediaControl>();
    audio = ComPtr<IBasicAudio>();
    graph = ComPtr<IGraphBuilder>();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    os::SetHostMixerState(unmuted);
}

// PAUSE is waited for (its answer ignored), RUN's answer is ignored, STOP is not waited for:
// a client that refuses or answers late never changes what the state change returns.
TEST_F(SrcFilterTest, StateChangesWaitAsTheirCommandsSayAndIgnoreTheAnswers) {
    client::ClientConfig config;
    // Each command's settings would show a wrong wait or a used answer: PAUSE is slow and refused,
    // RUN is refused, and STOP answers only after 3 seconds.
    config.commands[mmr::PAUSE].delay_ms = 400;
    config.commands[mmr::PAUSE].refuse = true;
    config.commands[mmr::PAUSE].status = 5;
    config.commands[mmr::RUN].refuse = true;
    config.commands[mmr::RUN].status = 5;
    config.commands[mmr::STOP].delay_ms = 3000;
    StartClient(config);
    auto graph = MakeGraph();
    ASSERT_EQ(graph->RenderFile(MMR_WIDE("qvmc://host/x"), nullptr), S_OK);
    auto filter = FilterNamed(graph.Get(), MMR_WIDE("qvmc://host/x"));
    using Ms = std::chrono::milliseconds;
    // Returns the elapsed time and passes the call's result out through hr, so one call is checked
    // for both.
    auto timed = [](auto call, HRESULT* hr) {
        const auto start = std::chrono::steady_clock::now();
        *hr = call();
        return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start);
    };
    HRESULT hr = E_FAIL;
    // The filter is driven directly, not through the graph, so the time is its own. At least 400
    // ms shows that PAUSE waited for its answer; Stop returning within 2000 ms shows that it did
    // not wait for the 3000 ms one.
    EXPECT_GE(timed([&] { return filter->Pause(); }, &hr), Ms(400));
    EXPECT_EQ(hr, S_OK);
    EXPECT_LT(timed([&] { return filter->Run(0); }, &hr), Ms(3000));
    EXPECT_EQ(hr, S_OK);
    EXPECT_LT(timed([&] { return filter->Stop(); }, &hr), Ms(2000));
    EXPECT_EQ(hr, S_OK);
    EXPECT_TRUE(WaitSent("STOP", {}, 1));  // written before Stop returned, logged just after
    EXPECT_EQ(Sent("RUN", {"\"start\":0"}).size(), 1u);
}

}  // namespace
}  // namespace mmr::srctest

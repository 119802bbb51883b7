// The URL source filter end to end: the host graph manager opens URLs through the protocol
// entries as a player's RenderFile does, and mmr-client, a process of its own on the host
// channel, plays them; what the client received is checked on its JSON log.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "netserver/process_state.h"
#include "netserver/server_impl.h"
#include "platform/com/activation.h"
#include "platform/host/graph/host_interfaces.h"
#include "srcfilter/src_filter.h"
#include "tests/srcfilter_e2e/src_e2e_fixture.h"

namespace mmr::srctest {
namespace {

TEST_F(SrcE2e, RedirectedPlaybackThroughRenderFile) {
    // Two seconds of media, seekable every way the client knows.
    auto client = StartClient({"--open-url", "320,240,15,20000000", "--play-urls"});
    {
        auto graph = MakeGraph();
        ASSERT_EQ(graph->RenderFile(MMR_WIDE("http://host/clip.mpg"), nullptr), S_OK);
        // The source and the Video Renderer, nothing else.
        ASSERT_EQ(FilterClasses(graph.Get()),
                  (std::vector<CLSID>{CLSID_TaviMMRSrcFilter, CLSID_VideoRenderer}));
        EXPECT_EQ(Sent("OPEN_URL", {"\"length\":40", "\"url\":\"http://host/clip.mpg\""}).size(),
                  1u);
        auto source = FilterNamed(graph.Get(), MMR_WIDE("http://host/clip.mpg"));
        auto renderer = FilterNamed(graph.Get(), MMR_WIDE("Video Renderer"));
        ASSERT_TRUE(source && renderer);

        auto window = Query<IVideoWindow>(renderer.Get(), IID_IVideoWindow);
        auto video = Query<IBasicVideo>(renderer.Get(), IID_IBasicVideo);
        ASSERT_EQ(window->SetWindowPosition(100, 50, 400, 300), S_OK);
        ASSERT_EQ(video->SetDestinationPosition(0, 0, 320, 240), S_OK);

        // Paused: the key colour, the window, then PAUSE; one key-colour frame is shown.
        auto control = Query<IMediaControl>(graph.Get(), IID_IMediaControl);
        ASSERT_GE(control->Pause(), S_OK);
        OAFilterState state = 0;
        ASSERT_EQ(control->GetState(kWaitMs, &state), S_OK);
        ASSERT_TRUE(WaitSent("PAUSE", {}));
        const long key = LineIndex(With("COLOR_KEY", {"\"red\":0", "\"green\":0", "\"blue\":16"}));
        const long pause = LineIndex(With("PAUSE", {}));
        EXPECT_GE(key, 0);
        EXPECT_LT(key, pause);
        ASSERT_TRUE(WaitSent("VIDEO_WINDOW",
                             {"\"left\":100", "\"top\":50", "\"width\":320", "\"height\":240"}));
        ASSERT_TRUE(WaitFrames(renderer.Get(), 1));
        std::vector<BYTE> frame;
        AM_MEDIA_TYPE mt{};
        auto info = Query<IMmrVideoRendererInfo>(renderer.Get(), IID_IMmrVideoRendererInfo);
        ASSERT_EQ(info->GetLastFrame(&frame, &mt), S_OK);
        EXPECT_EQ(mt.subtype, MEDIASUBTYPE_RGB32);
        FreeMediaType(mt);
        ASSERT_EQ(frame.size(), 320u * 240 * 4);
        for (size_t i = 0; i < frame.size(); ++i)
            ASSERT_EQ(frame[i], i % 4 == 0 ? 0x10 : 0) << i;

        // Duration and capabilities are the client's; backwards is never offered.
        auto seeking = Query<IMediaSeeking>(graph.Get(), IID_IMediaSeeking);
        LONGLONG duration = 0;
        EXPECT_EQ(seeking->GetDuration(&duration), S_OK);
        EXPECT_EQ(duration, 20000000);
        DWORD caps = 0;
        EXPECT_EQ(Query<IMediaSeeking>(source.Get(), IID_IMediaSeeking)->GetCapabilities(&caps),
                  S_OK);
        EXPECT_EQ(caps, 15u);
        LONG back = -1;
        EXPECT_EQ(Query<IMediaPosition>(source.Get(), IID_IMediaPosition)->CanSeekBackward(&back),
                  S_OK);
        EXPECT_EQ(back, OAFALSE);

        // A seek goes to the client with the caller's values and flags as they are.
        LONGLONG current = 5000000, stop = 7;
        EXPECT_EQ(Query<IMediaSeeking>(source.Get(), IID_IMediaSeeking)
                      ->SetPositions(&current, AM_SEEKING_AbsolutePositioning, &stop,
                                     AM_SEEKING_NoPositioning),
                  S_OK);
        EXPECT_EQ(Sent("SET_POSITIONS", {"\"length\":32", "\"current\":5000000",
                                         "\"current_flags\":1", "\"stop\":7", "\"stop_flags\":0"})
                      .size(),
                  1u);

        // Running: RUN, frames of 200 ms stream time each in order, the window as it moves.
        ASSERT_GE(control->Run(), S_OK);
        ASSERT_TRUE(WaitSent("RUN", {"\"start\":"}));
        ASSERT_TRUE(WaitFrames(renderer.Get(), 4));
        ASSERT_EQ(window->SetWindowPosition(101, 50, 400, 300), S_OK);
        ASSERT_TRUE(WaitSent("VIDEO_WINDOW", {"\"left\":101", "\"top\":50"}));
        const auto times = FrameTimes(renderer.Get());
        for (size_t i = 0; i < times.size(); ++i) {
            EXPECT_EQ(times[i].first, static_cast<REFERENCE_TIME>(i) * 2000000) << i;
            EXPECT_EQ(times[i].second, static_cast<REFERENCE_TIME>(i + 1) * 2000000) << i;
        }

        // The client plays the rest (1.5 s) and sends message 16: the player completes.
        auto events = Query<IMediaEvent>(graph.Get(), IID_IMediaEvent);
        LONG code = 0;
        ASSERT_EQ(events->WaitForCompletion(kWaitMs, &code), S_OK);
        EXPECT_EQ(code, EC_COMPLETE);
        EXPECT_EQ(LogLines({"\"rec\":\"message\"", "\"id\":16"}).size(), 1u);

        ASSERT_EQ(control->Stop(), S_OK);
        EXPECT_TRUE(WaitSent("STOP", {}));
    }
    // The graph is gone: the session is destroyed and the last one closes the channel.
    ASSERT_EQ(client->Wait(kWaitMs), 0) << client->err();
    EXPECT_EQ(Sent("DESTROY_PROXY", {SessionOfSent("OPEN_URL")}).size(), 1u);
}

TEST_F(SrcE2e, ClientThatVanishesCompletesThePlayer) {
    auto client = StartClient({"--open-url", "320,240,1,600000000"});
    auto graph = MakeGraph();
    ASSERT_EQ(graph->RenderFile(MMR_WIDE("qvmc://host/live"), nullptr), S_OK);
    auto control = Query<IMediaControl>(graph.Get(), IID_IMediaControl);
    ASSERT_GE(control->Run(), S_OK);
    ASSERT_TRUE(WaitSent("RUN", {}));
    client->Signal(SIGKILL);
    client->Wait(kWaitMs);
    // The next command finds the link gone: the window moves, and its report breaks the
    // session, which completes the player.
    auto renderer = FilterNamed(graph.Get(), MMR_WIDE("Video Renderer"));
    ASSERT_TRUE(renderer);
    ASSERT_EQ(
        Query<IVideoWindow>(renderer.Get(), IID_IVideoWindow)->SetWindowPosition(10, 10, 176, 144),
        S_OK);
    LONG code = 0;
    ASSERT_EQ(Query<IMediaEvent>(graph.Get(), IID_IMediaEvent)->WaitForCompletion(kWaitMs, &code),
              S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    // A dead link holds nothing up.
    EXPECT_EQ(control->Stop(), S_OK);
}

// A process whose client vanished links again with the next client.
TEST_F(SrcE2e, NextClientIsServedAfterOneVanished) {
    auto first = StartClient({"--open-url", "320,240,1,600000000"}, "first.jsonl");
    {
        auto graph = MakeGraph();
        ASSERT_EQ(graph->RenderFile(MMR_WIDE("qvmc://host/live"), nullptr), S_OK);
        ASSERT_GE(Query<IMediaControl>(graph.Get(), IID_IMediaControl)->Run(), S_OK);
        ASSERT_TRUE(WaitSent("RUN", {}));
        first->Signal(SIGKILL);
        first->Wait(kWaitMs);
        auto renderer = FilterNamed(graph.Get(), MMR_WIDE("Video Renderer"));
        ASSERT_EQ(Query<IVideoWindow>(renderer.Get(), IID_IVideoWindow)
                      ->SetWindowPosition(10, 10, 176, 144),
                  S_OK);
        LONG code = 0;
        Query<IMediaEvent>(graph.Get(), IID_IMediaEvent)->WaitForCompletion(kWaitMs, &code);
        Query<IMediaControl>(graph.Get(), IID_IMediaControl)->Stop();
    }
    auto second = StartClient({"--open-url", "176,144,1,600000000"}, "second.jsonl");
    {
        auto graph = MakeGraph();
        ASSERT_EQ(graph->RenderFile(MMR_WIDE("qvmc://host/live"), nullptr), S_OK);
        EXPECT_EQ(FilterClasses(graph.Get()),
                  (std::vector<CLSID>{CLSID_TaviMMRSrcFilter, CLSID_VideoRenderer}));
        EXPECT_EQ(Sent("OPEN_URL").size(), 1u);
    }
    EXPECT_EQ(second->Wait(kWaitMs), 0) << second->err();
}

TEST_F(SrcE2e, ProtocolEntriesPickTheFilterForQvmcAndMpegUnderHttpAndFtp) {
    auto client = StartClient({"--open-url", "320,240,1,600000000"});
    const struct {
        const char* url;
        bool redirected;
    } cases[] = {
        {"qvmc://host/clip.avi", true},
        {"qvmc:anything", true},
        {"HTTP://host/CLIP.MPG", true},
        {"ftp://host/clip.MpEg", true},
        {"http://host/a.b/clip.mpeg", true},
        {"http://host/clip.avi", false},
        {"ftp://host/clip.mp4", false},
        {"https://host/clip.mpg", false},  // no entry for the protocol
    };
    size_t opened = 0;
    for (const auto& c : cases) {
        auto graph = MakeGraph();
        const HRESULT hr = graph->RenderFile(Wide(c.url).c_str(), nullptr);
        const std::vector<CLSID> classes = FilterClasses(graph.Get());
        const bool ours = !classes.empty() && classes.front() == CLSID_TaviMMRSrcFilter;
        EXPECT_EQ(ours, c.redirected) << c.url;
        if (c.redirected) {
            EXPECT_EQ(hr, S_OK) << c.url;
            ++opened;
            EXPECT_TRUE(WaitSent("OPEN_URL", {std::string("\"url\":\"") + c.url + "\""})) << c.url;
        } else {
            EXPECT_EQ(hr, kNotSupported) << c.url;  // the host's URL reader has no network
        }
        EXPECT_EQ(Sent("OPEN_URL").size(), opened) << c.url;
    }
    ASSERT_EQ(client->Wait(kWaitMs), 0) << client->err();
}

// Each reason to give redirection up, each with a fallback source: the session goes, the
// default graph loads the URL as the caller gave it, the filter keeps the rewritten one.
TEST_F(SrcE2e, FallbacksBuildTheDefaultGraphWithTheUrlAsGiven) {
    enum class Client { None, Accepting, Refusing, Silent };
    const struct Case {
        const char* name;
        Client client;
        const CLSID* already;  // a renderer in the graph before the URL is opened
        const char* url;
        const char* protocol;
        const char* realTransport;
        const char* extension;  // configured extension filter value, or null
        const char* alternate;  // configured alternate source filter value, or null
        const CLSID* fallback;
        const char* stored;  // the filter's GetCurFile
    } cases[] = {
        {"no client", Client::None, nullptr, "http://host/clip.mpg", "http", "rtsp",
         kExtensionFilterText, nullptr, &kExtensionFilterClsid, "rtsp://host/clip.mpg"},
        {"refusing client", Client::Refusing, nullptr, "qvmc://host/stream", "qvmc", nullptr,
         nullptr, kAlternateFilterText, &kAlternateFilterClsid, "qvmc://host/stream"},
        {"silent client", Client::Silent, nullptr, "ftp://host/clip.mpeg", "ftp", "mms",
         kExtensionFilterText, kAlternateFilterText, &kExtensionFilterClsid,
         "mms://host/clip.mpeg"},
        {"default video renderer", Client::Accepting, &CLSID_VideoRendererDefault,
         "http://host/clip.mpeg", "http", nullptr, nullptr, nullptr, &CLSID_URLReader,
         "http://host/clip.mpeg"},
        {"mixing renderer", Client::Accepting, &CLSID_VideoMixingRenderer, "qvmc://host/x", "qvmc",
         nullptr, nullptr, "no class id", &CLSID_URLReader, "qvmc://host/x"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A world of its own for each case: registry, channel directory, process link.
        world_.reset();
        world_ = std::make_unique<SrcWorld>();
        MmrServerOptions quick;
        quick.waitScale = 0.01;  // the 50 s OPEN_URL wait becomes 0.5 s
        if (c.client == Client::Silent)
            MmrSetDefaultServerOptionsForTesting(&quick);
        if (c.realTransport != nullptr)
            world_->SetTransport(c.protocol, "Real Transport", c.realTransport);
        if (c.extension != nullptr)
            world_->SetTransport(std::string(c.protocol) + "\\extensions",
                                 std::string(c.url).substr(std::string(c.url).rfind('.')),
                                 c.extension);
        if (c.alternate != nullptr)
            world_->SetTransport(c.protocol, "Alternate Source Filter", c.alternate);
        std::unique_ptr<Subprocess> client;
        const std::string log = "fallback" + std::to_string(n++) + ".jsonl";
        if (c.client == Client::Accepting)
            client = StartClient({}, log);
        else if (c.client == Client::Refusing)
            client = StartClient({"--refuse", "OPEN_URL"}, log);
        else if (c.client == Client::Silent)
            client = StartClient({"--never-answer", "OPEN_URL"}, log);
        else
            log_ = world_->dir() + "/" + log;
        {
            auto graph = MakeGraph();
            if (c.already != nullptr) {
                ComPtr<IBaseFilter> present;
                ASSERT_EQ(CoCreateInstance(*c.already, nullptr, CLSCTX_INPROC_SERVER,
                                           IID_IBaseFilter, present.OutVoid()),
                          S_OK);
                ASSERT_EQ(graph->AddFilter(present.Get(), MMR_WIDE("present")), S_OK);
            }
            ComPtr<IBaseFilter> ours;
            ASSERT_EQ(CoCreateInstance(CLSID_TaviMMRSrcFilter, nullptr, CLSCTX_INPROC_SERVER,
                                       IID_IBaseFilter, ours.OutVoid()),
                      S_OK);
            ASSERT_EQ(graph->AddFilter(ours.Get(), MMR_WIDE("ours")), S_OK);
            const HRESULT hr = Query<IFileSourceFilter>(ours.Get(), IID_IFileSourceFilter)
                                   ->Load(Wide(c.url).c_str(), nullptr);
            auto fallback = FilterNamed(graph.Get(), MMR_WIDE("URL Src Filter"));
            ASSERT_TRUE(fallback);
            CLSID id{};
            fallback->GetClassID(&id);
            EXPECT_EQ(id, *c.fallback);
            EXPECT_EQ(CurFile(ours.Get()), c.stored);
            ComPtr<IPin> pin;
            EXPECT_EQ(ours->FindPin(MMR_WIDE("1"), pin.Out()), VFW_E_NOT_FOUND);
            if (*c.fallback == CLSID_URLReader) {
                EXPECT_EQ(hr, kNotSupported);  // the host's URL reader has no network
            } else {
                EXPECT_EQ(hr, S_OK);
                EXPECT_EQ(CurFile(fallback.Get()), c.url);
                // Rendered: the recording source feeds the Video Renderer.
                EXPECT_TRUE(FilterNamed(graph.Get(), MMR_WIDE("Video Renderer")));
            }
            const bool asked = c.client == Client::Refusing || c.client == Client::Silent;
            EXPECT_EQ(Sent("OPEN_URL").size(), asked ? 1u : 0u);
            if (c.client != Client::None) {
                // The session is given up at once.
                EXPECT_TRUE(WaitSent("DESTROY_PROXY", {SessionOfSent("INITIALIZE_PROXY")}));
            }
        }
        if (c.client == Client::Silent) {
            // A session broken by a missed answer keeps the channel open (the server's
            // count of sessions keeps it): this client is never told to go.
            client->Signal(SIGKILL);
            client->Wait(kWaitMs);
        } else if (client) {
            EXPECT_EQ(client->Wait(kWaitMs), 0) << client->err();
        }
    }
}

TEST_F(SrcE2e, UrlReaderFallbackGetsTheUrlAsGiven) {
    const std::string path = world_->dir() + "/clip.mpg";
    std::ofstream(path) << std::string(4096, '\0');
    const std::string url = "file://" + path;
    world_->SetTransport("file", "Real Transport", "http");
    auto client = StartClient({"--refuse", "OPEN_URL"});
    {
        auto graph = MakeGraph();
        ComPtr<IBaseFilter> ours;
        ASSERT_EQ(CoCreateInstance(CLSID_TaviMMRSrcFilter, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IBaseFilter, ours.OutVoid()),
                  S_OK);
        ASSERT_EQ(graph->AddFilter(ours.Get(), MMR_WIDE("ours")), S_OK);
        Query<IFileSourceFilter>(ours.Get(), IID_IFileSourceFilter)
            ->Load(Wide(url).c_str(), nullptr);
        // The client was offered the rewritten URL; the reader opened the file as given.
        EXPECT_EQ(Sent("OPEN_URL", {"\"url\":\"http://" + path + "\""}).size(), 1u);
        auto fallback = FilterNamed(graph.Get(), MMR_WIDE("URL Src Filter"));
        ASSERT_TRUE(fallback);
        CLSID id{};
        fallback->GetClassID(&id);
        EXPECT_EQ(id, CLSID_URLReader);
        EXPECT_EQ(CurFile(fallback.Get()), url);
    }
    EXPECT_EQ(client->Wait(kWaitMs), 0) << client->err();
}

TEST_F(SrcE2e, NumberedAndPlainRealTransportFollowTheClientsNumber) {
    world_->SetTransport("http", "Real Transport 2", "rtsp");
    world_->SetTransport("http", "Real Transport", "mmsh");
    const struct {
        const char* number;
        const char* sent;
    } cases[] = {{"2", "rtsp://host/clip.mpg"}, {"-2", "mmsh://host/clip.mpg"}};
    int n = 0;
    for (const auto& c : cases) {
        auto client = StartClient({"--transport", c.number}, "t" + std::to_string(n++) + ".jsonl");
        {
            auto graph = MakeGraph();
            ASSERT_EQ(graph->RenderFile(MMR_WIDE("http://host/clip.mpg"), nullptr), S_OK);
            EXPECT_EQ(Sent("OPEN_URL", {std::string("\"url\":\"") + c.sent + "\""}).size(), 1u)
                << c.number;
            EXPECT_EQ(CurFile(FilterNamed(graph.Get(), MMR_WIDE("http://host/clip.mpg")).Get()),
                      c.sent);
        }
        EXPECT_EQ(client->Wait(kWaitMs), 0) << client->err();
    }
}

TEST_F(SrcE2e, TwoPlayersShareTheLinkAndTheLastOneOutClosesIt) {
    auto client = StartClient({"--open-url", "320,240,1,5000000", "--play-urls"});
    auto a = MakeGraph();
    auto b = MakeGraph();
    ASSERT_EQ(a->RenderFile(MMR_WIDE("qvmc://host/a"), nullptr), S_OK);
    ASSERT_EQ(b->RenderFile(MMR_WIDE("qvmc://host/b"), nullptr), S_OK);
    const std::string sessionA = SessionOfSent("OPEN_URL", {"qvmc://host/a"});
    const std::string sessionB = SessionOfSent("OPEN_URL", {"qvmc://host/b"});
    ASSERT_FALSE(sessionA.empty());
    ASSERT_FALSE(sessionB.empty());
    EXPECT_NE(sessionA, sessionB);
    EXPECT_EQ(LogLines({"\"event\":\"channel_open\""}).size(), 1u);
    // A plays to its end and goes; B is untouched by A's end and still plays.
    ASSERT_GE(Query<IMediaControl>(a.Get(), IID_IMediaControl)->Run(), S_OK);
    LONG code = 0;
    ASSERT_EQ(Query<IMediaEvent>(a.Get(), IID_IMediaEvent)->WaitForCompletion(kWaitMs, &code),
              S_OK);
    auto bEvents = Query<IMediaEvent>(b.Get(), IID_IMediaEvent);
    ASSERT_GE(Query<IMediaControl>(b.Get(), IID_IMediaControl)->Pause(), S_OK);
    EXPECT_EQ(bEvents->WaitForCompletion(0, &code), E_ABORT);
    Query<IMediaControl>(a.Get(), IID_IMediaControl)->Stop();
    a = ComPtr<IGraphBuilder>();
    ASSERT_TRUE(WaitSent("DESTROY_PROXY", {sessionA}));
    EXPECT_TRUE(Sent("DESTROY_PROXY", {sessionB}).empty());
    ASSERT_GE(Query<IMediaControl>(b.Get(), IID_IMediaControl)->Run(), S_OK);
    ASSERT_EQ(bEvents->WaitForCompletion(kWaitMs, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    Query<IMediaControl>(b.Get(), IID_IMediaControl)->Stop();
    bEvents = ComPtr<IMediaEvent>();
    b = ComPtr<IGraphBuilder>();
    EXPECT_EQ(client->Wait(kWaitMs), 0) << client->err();
    EXPECT_EQ(Sent("DESTROY_PROXY", {sessionA}).size(), 1u);
    EXPECT_EQ(Sent("DESTROY_PROXY", {sessionB}).size(), 1u);
}

// Two players on one link, one of whose sessions breaks: a seek the client never answers
// ends only that session (its player completes); the other plays on.
TEST_F(SrcE2e, SeekTheClientNeverAnswersBreaksOnlyItsOwnSession) {
    MmrServerOptions quick;
    quick.waitScale = 0.05;  // the 8 s wait of SET_POSITIONS becomes 0.4 s
    MmrSetDefaultServerOptionsForTesting(&quick);
    auto client = StartClient({"--never-answer", "SET_POSITIONS"});
    auto a = MakeGraph();
    auto b = MakeGraph();
    ASSERT_EQ(a->RenderFile(MMR_WIDE("qvmc://host/a"), nullptr), S_OK);
    ASSERT_EQ(b->RenderFile(MMR_WIDE("qvmc://host/b"), nullptr), S_OK);
    auto ca = Query<IMediaControl>(a.Get(), IID_IMediaControl);
    auto cb = Query<IMediaControl>(b.Get(), IID_IMediaControl);
    ASSERT_GE(ca->Pause(), S_OK);
    ASSERT_GE(cb->Pause(), S_OK);

    LONGLONG to = 10000000;
    auto sb = FilterNamed(b.Get(), MMR_WIDE("qvmc://host/b"));
    EXPECT_EQ(
        Query<IMediaSeeking>(sb.Get(), IID_IMediaSeeking)
            ->SetPositions(&to, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning),
        E_FAIL);
    LONG code = 0;
    EXPECT_EQ(Query<IMediaEvent>(b.Get(), IID_IMediaEvent)->WaitForCompletion(kWaitMs, &code),
              S_OK);
    auto ea = Query<IMediaEvent>(a.Get(), IID_IMediaEvent);
    EXPECT_EQ(ea->WaitForCompletion(100, &code), E_ABORT);

    // A is untouched: its commands still go out and are answered.
    const size_t runs = Sent("RUN").size();
    ASSERT_GE(ca->Run(), S_OK);
    EXPECT_TRUE(WaitSent("RUN", {}, runs + 1));
    EXPECT_EQ(ea->WaitForCompletion(100, &code), E_ABORT);
    ca->Stop();
    cb->Stop();
    sb = ComPtr<IBaseFilter>();
    ca = ComPtr<IMediaControl>();
    cb = ComPtr<IMediaControl>();
    ea = ComPtr<IMediaEvent>();
    a = ComPtr<IGraphBuilder>();
    b = ComPtr<IGraphBuilder>();
    // Both sessions gone, the broken one included: the channel closes and the client is done.
    EXPECT_EQ(client->Wait(kWaitMs), 0) << client->err();
}

}  // namespace
}  // namespace mmr::srctest

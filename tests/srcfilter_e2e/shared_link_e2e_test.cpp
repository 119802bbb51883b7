// Both filters of the module in one player process: the URL source filter in one graph and
// the redirection renderer in another share the process's one network server and channel,
// each with a session of its own; one's end and departure leave the other working, and the
// last one out closes the channel.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/com/activation.h"
#include "platform/host/graph/test_sources.h"
#include "renderer/renderer_guids.h"
#include "tests/srcfilter_e2e/src_e2e_fixture.h"
#include "tests/support/free_port.h"

namespace mmr::srctest {
namespace {

TEST_F(SrcE2e, SourceFilterAndRendererShareOneLinkWithSessionsOfTheirOwn) {
    const int32_t port = mmr::test::FreePort();
    ASSERT_GT(port, 0);
    os::RegKey key = 0;
    ASSERT_EQ(world_->registry().CreateKey(os::RegRoot::LocalMachine,
                                           "SOFTWARE\\tavi\\multimedia support\\port", &key),
              os::kRegOk);
    ASSERT_EQ(os::SetDwordValue(world_->registry(), key, "portnumber", static_cast<DWORD>(port)),
              os::kRegOk);
    world_->registry().CloseKey(key);
    // The module registered both filters.
    auto client = StartClient({"--open-url", "320,240,1,600000000"});
    auto source = MakeGraph();
    ASSERT_EQ(source->RenderFile(MMR_WIDE("qvmc://host/live"), nullptr), S_OK);
    auto sourceControl = Query<IMediaControl>(source.Get(), IID_IMediaControl);
    ASSERT_GE(sourceControl->Pause(), S_OK);

    auto rendered = MakeGraph();
    ComPtr<IBaseFilter> video;
    ASSERT_EQ(
        mmr::host::CreateTestSource(mmr::host::CompressedVideoSourceConfig(
                                        MEDIASUBTYPE_WMV3, FORMAT_VideoInfo, 320, 240, 25.0, 10),
                                    video.Out()),
        S_OK);
    ASSERT_EQ(rendered->AddFilter(video.Get(), MMR_WIDE("video")), S_OK);
    ASSERT_EQ(rendered->Render(mmr::host::PinsOf(video.Get())[0].Get()), S_OK);
    const std::vector<CLSID> classes = FilterClasses(rendered.Get());
    ASSERT_NE(std::find(classes.begin(), classes.end(), CLSID_TaviMMRFilter), classes.end());

    // One channel, two sessions.
    const auto registered = Sent("INITIALIZE_PROXY");
    ASSERT_GE(registered.size(), 2u);
    EXPECT_EQ(LogLines({"\"event\":\"channel_open\""}).size(), 1u);
    const std::string sourceSession = SessionOf(Sent("OPEN_URL").at(0));
    // The renderer that plays is the last one linked: rendering the source's output tried
    // one that was dropped.
    const std::string rendererSession = SessionOf(Sent("CONNECT_SOCKET").back());
    EXPECT_NE(sourceSession, rendererSession);

    // The renderer plays its ten frames to the end; its message 16 completes only its graph.
    auto renderedControl = Query<IMediaControl>(rendered.Get(), IID_IMediaControl);
    ASSERT_GE(renderedControl->Run(), S_OK);
    LONG code = 0;
    ASSERT_EQ(
        Query<IMediaEvent>(rendered.Get(), IID_IMediaEvent)->WaitForCompletion(kWaitMs, &code),
        S_OK);
    auto sourceEvents = Query<IMediaEvent>(source.Get(), IID_IMediaEvent);
    EXPECT_EQ(sourceEvents->WaitForCompletion(200, &code), E_ABORT);
    renderedControl->Stop();
    renderedControl = ComPtr<IMediaControl>();
    video = ComPtr<IBaseFilter>();
    rendered = ComPtr<IGraphBuilder>();
    ASSERT_TRUE(WaitSent("DESTROY_PROXY", {rendererSession}));

    // The source filter's session goes on over the same channel.
    ASSERT_GE(sourceControl->Run(), S_OK);
    EXPECT_TRUE(WaitSent("RUN", {sourceSession}));
    EXPECT_EQ(LogLines({"\"event\":\"channel_closed\""}).size(), 0u);
    sourceControl->Stop();
    sourceControl = ComPtr<IMediaControl>();
    sourceEvents = ComPtr<IMediaEvent>();
    source = ComPtr<IGraphBuilder>();
    // The last one out closes the channel, and the client is done.
    EXPECT_EQ(client->Wait(kWaitMs), 0) << client->err();
    EXPECT_EQ(Sent("DESTROY_PROXY", {sourceSession}).size(), 1u);
}

}  // namespace
}  // namespace mmr::srctest

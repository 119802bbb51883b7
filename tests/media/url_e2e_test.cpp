// An .mpg URL on a local HTTP server reaches the URL source filter; mmr-client opens the
// URL itself with libavformat, answers OPEN_URL with the clip's real size, seeking and
// duration, plays it (decoding every picture) for that duration, and the colour-key stream
// runs until then.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/host/media/media_classes.h"
#include "srcfilter/src_filter.h"
#include "tests/media/clip_maker.h"
#include "tests/media/http_server.h"
#include "tests/srcfilter_e2e/src_e2e_fixture.h"

namespace mmr::srctest {
namespace {

TEST_F(SrcE2e, AnMpgUrlIsOpenedAndPlayedByTheClientForItsDuration) {
    ASSERT_EQ(mmr::media::RegisterMediaClasses(), S_OK);
    mmr::test::ClipSpec spec;
    spec.container = "mpeg";
    spec.video = "mpeg1video";
    spec.audio = "mp2";
    spec.seconds = 2;
    const std::string path = world_->dir() + "/clip.mpg";
    std::string error;
    ASSERT_TRUE(mmr::test::MakeClip(spec, path, &error)) << error;
    std::ifstream in(path, std::ios::binary);
    mmr::test::HttpServer http(
        {{"/clip.mpg", std::string(std::istreambuf_iterator<char>(in), {})}});

    auto client = StartClient({"--decode", "--play-urls"});
    {
        auto graph = MakeGraph();
        ASSERT_EQ(graph->RenderFile(Wide(http.Url("/clip.mpg")).c_str(), nullptr), S_OK);
        EXPECT_EQ(FilterClasses(graph.Get()),
                  (std::vector<CLSID>{CLSID_TaviMMRSrcFilter, CLSID_VideoRenderer}));
        EXPECT_GT(http.Requests(), 0) << "the client did not fetch the URL";
        // The reply carries the clip's own picture size and a duration of about 2 s.
        const std::vector<std::string> reply =
            LogLines({"\"rec\":\"result\"", "\"name\":\"OPEN_URL\"", "\"status\":0"});
        ASSERT_EQ(reply.size(), 1u);
        auto renderer = FilterNamed(graph.Get(), MMR_WIDE("Video Renderer"));
        LONG w = 0, h = 0;
        ASSERT_EQ(Query<IBasicVideo>(renderer.Get(), IID_IBasicVideo)->GetVideoSize(&w, &h), S_OK);
        EXPECT_EQ(w, spec.width);
        EXPECT_EQ(h, spec.height);
        auto seeking = Query<IMediaSeeking>(graph.Get(), IID_IMediaSeeking);
        LONGLONG duration = 0;
        ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
        EXPECT_NEAR(static_cast<double>(duration), 2e7, 2e6);

        ASSERT_GE(Query<IMediaControl>(graph.Get(), IID_IMediaControl)->Run(), S_OK);
        LONG code = 0;
        ASSERT_EQ(
            Query<IMediaEvent>(graph.Get(), IID_IMediaEvent)->WaitForCompletion(kWaitMs, &code),
            S_OK);
        EXPECT_EQ(code, EC_COMPLETE);
        // Colour-key frames of 200 ms each until the end of the clip.
        const auto times = FrameTimes(renderer.Get());
        ASSERT_FALSE(times.empty());
        EXPECT_GE(times.back().second, duration - 2000000);
        Query<IMediaControl>(graph.Get(), IID_IMediaControl)->Stop();
    }
    EXPECT_EQ(client->Wait(kWaitMs), 0) << client->err();
    // The client played the URL: every picture of it decoded.
    const auto played = LogLines({"\"event\":\"url_played\"", "\"outcome\":\"played\""});
    ASSERT_EQ(played.size(), 1u);
    EXPECT_NE(played[0].find("\"frames\":" + std::to_string(spec.fps * spec.seconds) + ","),
              std::string::npos)
        << played[0];
}

}  // namespace
}  // namespace mmr::srctest

// Damaged and odd files: a file that is no media ends RenderFile with a clear error, a cut
// or scribbled-over file plays what it can to EC_COMPLETE, and a stream of a codec no
// splitter hands out is left out while the others play.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>

#include "platform/host/graph/host_interfaces.h"
#include "platform/host/media/demux_filter.h"
#include "tests/media/http_server.h"
#include "tests/media/media_fixture.h"

namespace {

using mmr::host::ComPtr;
using mmr::test::Playback;
using mmr::test::Wide;

constexpr int kWaitMs = 20000;

// Two seconds at the default 25 pictures a second make 50 pictures, the number the tests below
// count on.
mmr::test::ClipSpec AviSpec() {
    mmr::test::ClipSpec spec;
    spec.container = "avi";
    spec.video = "msmpeg4";
    spec.audio = "libmp3lame";
    spec.seconds = 2;
    return spec;
}

// Gives -1 when the graph has no video renderer or it lacks the interface, so a missing renderer
// fails the checks for a positive or exact count.
LONG VideoFrames(Playback& p) {
    ComPtr<IMmrVideoRendererInfo> info;
    if (ComPtr<IBaseFilter> v = p.Find(CLSID_VideoRenderer))
        v->QueryInterface(IID_IMmrVideoRendererInfo, info.OutVoid());
    return info ? info->GetFrameCount() : -1;
}

TEST(DamagedFileTest, AFileThatIsNoMediaIsRefusedWithAClearError) {
    mmr::test::MediaScope media;
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"garbage.avi", std::string(4096, '\x5A')},
        {"empty.wmv", std::string()},
        {"text.mp4", std::string("this is not a movie\n")},
    };
    for (const auto& c : cases) {
        const std::string path = media.registry().dir() + "/" + c.name;
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before RenderFile opens it.
        std::ofstream(path, std::ios::binary) << c.bytes;
        Playback p(mmr::test::MakeGraph());
        EXPECT_EQ(p.graph->RenderFile(Wide(path).c_str(), nullptr), VFW_E_INVALID_FILE_FORMAT)
            << c.name;
        // A refused file must also leave the graph as it was, with no source or splitter behind.
        EXPECT_TRUE(mmr::test::FilterClasses(p.graph.Get()).empty()) << c.name;
    }
}

TEST(DamagedFileTest, CutAndScribbledFilesPlayWhatTheyHoldToCompletion) {
    mmr::test::MediaScope media;
    const std::string whole = media.Make(AviSpec(), "whole.avi");
    ASSERT_FALSE(whole.empty());
    const auto size = std::filesystem::file_size(whole);
    std::ifstream in(whole, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    const std::string cut = media.registry().dir() + "/cut.avi";
    // Keeps the first 60 percent. An AVI's index is at its end, so the cut takes that away along
    // with the last pictures.
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, size * 6 / 10);
    std::string scribbled = bytes;
    // Alters every seventh byte between 30 and 50 percent of the file: 29 bytes of a 1000-byte
    // one. The headers in front stay whole, so the file still opens, and XOR with a nonzero value
    // changes each byte it touches.
    for (size_t i = size * 3 / 10; i < size * 5 / 10; i += 7)
        scribbled[i] = static_cast<char>(scribbled[i] ^ 0xA5);
    const std::string scribbledPath = media.registry().dir() + "/scribbled.avi";
    std::ofstream(scribbledPath, std::ios::binary) << scribbled;

    for (const std::string& path : {cut, scribbledPath}) {
        Playback p(mmr::test::MakeGraph());
        ASSERT_EQ(p.graph->RenderFile(Wide(path).c_str(), nullptr), S_OK) << path;
        LONG code = 0;
        ASSERT_TRUE(p.RunToCompletion(kWaitMs, &code)) << path << " event " << code;
        EXPECT_GT(VideoFrames(p), 0) << path;
        // The whole clip has 50 pictures; damage may lose some but must not add any.
        EXPECT_LE(VideoFrames(p), 50) << path;
    }
}

TEST(DamagedFileTest, AStreamOfAnUnknownCodecIsLeftOutAndTheOthersPlay) {
    mmr::test::MediaScope media;
    mmr::test::ClipSpec spec;
    spec.container = "matroska";
    spec.video = "mpeg4";
    spec.audio = "mp2";
    spec.extraVideo = "png";  // no splitter names it
    const std::string path = media.Make(spec, "extra.mkv");
    ASSERT_FALSE(path.empty());
    Playback p(mmr::test::MakeGraph());
    ASSERT_EQ(p.graph->RenderFile(Wide(path).c_str(), nullptr), S_OK);
    ComPtr<IBaseFilter> demux = p.Find(CLSID_MmrHostDemux);
    ASSERT_TRUE(demux);
    // One pin for the mpeg4 video and one for the mp2 sound; the png stream gets none.
    EXPECT_EQ(mmr::test::OutputTypes(demux.Get()).size(), 2u);
    LONG code = 0;
    ASSERT_TRUE(p.RunToCompletion(kWaitMs, &code)) << code;
    EXPECT_EQ(VideoFrames(p), 25);
}

// Faults together: RenderFile of an http URL whose server answers and then hangs, beside a
// graph playing a local clip. The healthy graph completes; the stalled RenderFile ends
// with a clear error once the network wait runs out; the next graph of the process plays.
TEST(DamagedFileTest, AServerThatHangsHoldsUpNeitherAnotherGraphNorTheNextUser) {
    mmr::test::MediaScope media;
    const std::string path = media.Make(AviSpec(), "both.avi");
    ASSERT_FALSE(path.empty());
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    mmr::test::HttpServer http({{"/hang.avi", bytes}});
    // Set before the client connects. The server still answers with its headers and goes silent
    // before the first byte of the body, so the client is caught waiting for data, not for a
    // connection.
    http.Hang();
    mmr::media::SetNetworkTimeoutForTesting(std::chrono::milliseconds(500));

    // Starts as success, so the check below holds only if the thread stored the failure. It is
    // read after the join, which makes the plain variable enough.
    HRESULT stalledResult = S_OK;
    std::thread stalled([&] {
        Playback p(mmr::test::MakeGraph());
        stalledResult = p.graph->RenderFile(Wide(http.Url("/hang.avi")).c_str(), nullptr);
    });
    {
        Playback healthy(mmr::test::MakeGraph());
        ASSERT_EQ(healthy.graph->RenderFile(Wide(path).c_str(), nullptr), S_OK);
        LONG code = 0;
        EXPECT_TRUE(healthy.RunToCompletion(kWaitMs, &code)) << code;
        EXPECT_EQ(VideoFrames(healthy), 50);
    }
    stalled.join();
    // Changed only after the join, so the stalled graph has the short wait for its whole life.
    mmr::media::SetNetworkTimeoutForTesting(std::chrono::microseconds(0));
    EXPECT_EQ(stalledResult, VFW_E_INVALID_FILE_FORMAT);
    // Shows that the error came after a request had reached the server, not from a failed
    // connection.
    EXPECT_GT(http.Requests(), 0);

    // Made after the failure in the same process, so anything the stalled graph had left locked
    // would show here.
    Playback next(mmr::test::MakeGraph());
    ASSERT_EQ(next.graph->RenderFile(Wide(path).c_str(), nullptr), S_OK);
    LONG code = 0;
    EXPECT_TRUE(next.RunToCompletion(kWaitMs, &code)) << code;
}

}  // namespace

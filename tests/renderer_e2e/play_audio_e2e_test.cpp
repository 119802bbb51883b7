// mmr-play with its own client, which answers end of stream at once: every audio packet of
// the file reaches the client in every run, for the built-in clip and for an ASF clip of
// WMV2 video and PCM audio (video ends before audio there, as pacing lets it).
extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/client/subprocess.h"
#include "tests/media/clip_maker.h"
#include "tests/os/temp_dir.h"
#include "tests/support/free_port.h"

namespace mmr::test {
namespace {

constexpr int kRuns = 10;

// Audio packets in the file as libavformat reads them; -1 when it cannot be read.
int AudioPackets(const std::string& path) {
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) != 0)
        return -1;
    int n = -1;
    if (avformat_find_stream_info(ctx, nullptr) >= 0) {
        n = 0;
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(ctx, pkt) >= 0) {
            if (ctx->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
                ++n;
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&ctx);
    return n;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A number field of a one-line JSON text; -1 when absent.
long JsonNumber(const std::string& json, const std::string& key) {
    const size_t at = json.find("\"" + key + "\":");
    return at == std::string::npos ? -1
                                   : std::strtol(json.c_str() + at + key.size() + 3, nullptr, 10);
}

TEST(PlayAudioE2e, EveryAudioPacketOfTheFileReachesTheClientInEveryRun) {
    TempDir dir;
    ClipSpec asf;
    asf.container = "asf";
    asf.video = "wmv2";
    asf.audio = "pcm_s16le";
    asf.seconds = 3;
    const std::string asfClip = dir.File("clip.asf");
    std::string error;
    ASSERT_TRUE(MakeClip(asf, asfClip, &error)) << error;
    const std::vector<std::pair<std::string, std::string>> env = {
        {"XDG_CACHE_HOME", dir.File("cache")}, {"TMPDIR", dir.path()}};
    for (const std::string& clip : {std::string(), asfClip}) {
        SCOPED_TRACE(clip.empty() ? "built-in clip" : clip);
        std::string file = clip;
        int want = clip.empty() ? -1 : AudioPackets(clip);
        int complete = 0;
        for (int run = 0; run < kRuns; ++run) {
            const std::string out = dir.File("out" + std::to_string(run));
            // At machine speed, as the fault showed itself: the client answers end of
            // stream at once, so the server's end races its last packets.
            std::vector<std::string> args = {"--fast", "--quiet",   "--out",
                                             out,      "--av-port", std::to_string(FreePort())};
            if (!clip.empty())
                args.push_back(clip);
            mmr::client::testing::Subprocess play(MMR_PLAY_PROGRAM, args, env);
            ASSERT_EQ(play.Wait(90000), 0) << play.out() << play.err();
            const std::string summary = ReadText(out + "/summary.json");
            if (want < 0) {  // the built-in clip is made by the first run
                const std::string input = summary.substr(summary.find("\"input\":\"") + 9);
                file = input.substr(0, input.find('"'));
                want = AudioPackets(file);
                ASSERT_GT(want, 0) << file;
            }
            const long got = JsonNumber(summary, "audio_samples");
            EXPECT_EQ(got, want) << "run " << run;
            complete += got == want ? 1 : 0;
        }
        EXPECT_EQ(complete, kRuns);
    }
}

}  // namespace
}  // namespace mmr::test

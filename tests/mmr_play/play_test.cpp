// mmr-play end to end: clips made here played through RenderFile, the redirection renderer
// and mmr-client as a process; the summary checked against the client's own log, the
// contact sheet against the clip's known pattern and the local decode; the fallback, the
// built-in clip, the CPU comparison and a client that is killed mid-play.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "tests/mmr_play/play_fixture.h"

namespace mmr::test {
namespace {

using mmr::play::Picture;
using mmr::play::Psnr;

struct ClipCase {
    const char* name;
    const char* file;
    ClipSpec spec;
    bool forwarded;  // false: decoded on the server, sent as JPEG frames
};

ClipSpec Spec(const char* container, const char* video, const char* audio) {
    ClipSpec s;
    s.container = container;
    s.video = video;
    s.audio = audio;
    s.seconds = 2;
    return s;
}

void PrintTo(const ClipCase& c, std::ostream* os) {
    *os << c.name;
}

class RedirectedPlayTest : public PlayTest, public ::testing::WithParamInterface<ClipCase> {};

TEST_P(RedirectedPlayTest, SummaryAgreesWithTheClientLogAndTheSheetShowsTheRightFrames) {
    const ClipCase& c = GetParam();
    const std::string clip = Clip(c.spec, c.file);
    ASSERT_FALSE(clip.empty());
    const PlayRun r = Run({"--sheet-frames", "5", clip});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    // What mmr-play says the client got is what the client's log holds, line by line and
    // in the client's own closing summary.
    const std::string summary = ReadText(OutFile("summary.json"));
    const std::string log = ReadText(OutFile("client.jsonl"));
    const size_t video = CountLogLines({"\"rec\":\"av\"", "\"name\":\"VIDEO_SAMPLE\""});
    const size_t audio = CountLogLines({"\"rec\":\"av\"", "\"name\":\"AUDIO_SAMPLE\""});
    const size_t decoded = CountLogLines({"\"rec\":\"decoded\"", "\"stream\":\"video\""});
    const int frames = c.spec.fps * c.spec.seconds;
    EXPECT_EQ(video, static_cast<size_t>(frames));
    EXPECT_GT(audio, 0u);
    EXPECT_EQ(decoded, static_cast<size_t>(frames)) << "the client decodes every frame";
    EXPECT_EQ(JsonNumber(summary, "video_samples"), video);
    EXPECT_EQ(JsonNumber(summary, "audio_samples"), audio);
    EXPECT_EQ(JsonNumber(summary, "video_decoded"), decoded);
    EXPECT_EQ(JsonNumber(log, "video_frames_decoded"), decoded);
    EXPECT_EQ(JsonNumber(summary, "audio_decoded"), JsonNumber(log, "audio_samples_decoded"));
    EXPECT_EQ(JsonNumber(summary, "messages16"), 1);
    EXPECT_NE(r.out.find("client received: video " + std::to_string(video) + ", audio " +
                         std::to_string(audio)),
              std::string::npos)
        << r.out;
    EXPECT_EQ(JsonNumber(summary, "video_redirected"), 1);

    // The client link's own figures say the same: every packet it wrote, the client read.
    const size_t packets = CountLogLines({"\"rec\":\"av\""});
    EXPECT_EQ(JsonNumber(summary, "link_video_samples"), video);
    EXPECT_EQ(JsonNumber(summary, "link_audio_samples"), audio);
    EXPECT_EQ(JsonNumber(summary, "link_packets"), packets);
    EXPECT_EQ(JsonNumber(summary, "link_av_bytes"), JsonNumber(log, "av_bytes"));
    EXPECT_EQ(JsonNumber(summary, "link_dropped"), 0);
    EXPECT_GE(JsonNumber(summary, "link_round_trips"), 5) << "INITIALIZE_PROXY to RUN";
    // ... and so does the trace when the session ends.
    const std::string figures = "figures: av " +
                                std::to_string(static_cast<uint64_t>(JsonNumber(log, "av_bytes"))) +
                                " bytes in " + std::to_string(packets) + " packets (video " +
                                std::to_string(video) + ", audio " + std::to_string(audio) + ")";
    EXPECT_NE(ReadText(dir_.File("trace.txt")).find(figures), std::string::npos) << figures;
    EXPECT_NE(r.out.find(c.forwarded ? "video (" : "video (YUY2 as JPEG frames)"),
              std::string::npos)
        << r.out;

    // Each pair of the sheet is the frame it is labelled with, and the local picture beside
    // it is the same: to the bit when the client decoded what the file holds. The client's
    // picture follows the clip's pattern for that frame more closely than its neighbours'.
    // A JPEG frame keeps the pattern's shape but not its levels (it arrives with less
    // contrast), so there only the shape counts, on frames where the pattern turns inside
    // the picture (a plain ramp looks the same shifted).
    const std::vector<SheetPair> pairs = ReadSheet(out_dir());
    ASSERT_EQ(pairs.size(), 5u);
    for (const SheetPair& p : pairs) {
        SCOPED_TRACE("frame " + std::to_string(p.frame));
        if (c.forwarded) {
            EXPECT_EQ(Psnr(p.client, p.local), 99);
            const double here = PatternDistance(p.client, p.frame);
            EXPECT_LT(here, 8.0);
            for (int64_t other : {p.frame - 1, p.frame + 1})
                EXPECT_LT(here, PatternDistance(p.client, other)) << "frame " << other;
        } else {
            EXPECT_GE(Psnr(p.client, p.local), 25);
            if (p.frame < 12)
                continue;
            const double here = PatternCorrelation(p.client, p.frame);
            EXPECT_GT(here, 0.9);
            for (int64_t other : {p.frame - 1, p.frame + 1})
                EXPECT_GT(here, PatternCorrelation(p.client, other)) << "frame " << other;
        }
    }
    EXPECT_EQ(pairs[1].frame, frames / 5) << "frames spread over the clip";
}

INSTANTIATE_TEST_SUITE_P(
    Clips, RedirectedPlayTest,
    ::testing::Values(ClipCase{"wmv2_wmav2", "clip.wmv", Spec("asf", "wmv2", "wmav2"), true},
                      ClipCase{"msmpeg4v3_rawpcm", "clip.avi", Spec("avi", "msmpeg4", "pcm_s16le"),
                               true},
                      ClipCase{"h264_aac", "clip.mkv", Spec("matroska", "libx264", "aac"), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlayTest, BuiltInClipIsMadeAtFirstRunAndItsPicturesShowWhatTheyClaim) {
    const PlayRun r = Run({});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    struct stat st {};
    EXPECT_EQ(::stat(dir_.File("cache/mmr-play/builtin-clip-1.avi").c_str(), &st), 0);
    EXPECT_NE(r.out.find("pictures: " + out_dir()), std::string::npos) << r.out;

    const std::vector<SheetPair> pairs = ReadSheet(out_dir());
    ASSERT_EQ(pairs.size(), 8u);
    for (const SheetPair& p : pairs)
        EXPECT_EQ(Psnr(p.client, p.local), 99) << "frame " << p.frame;
    // Different frames are different pictures: the sheet is not one frame eight times.
    EXPECT_LT(Psnr(pairs[0].client, pairs[1].client), 30);

    // The server's own window shows the colour key and nothing else.
    Picture window;
    std::string error;
    ASSERT_TRUE(mmr::play::ReadPicture(OutFile("local-window.png"), &window, &error)) << error;
    size_t key = 0;
    for (size_t i = 0; i < window.rgb.size(); i += 3)
        key += std::equal(window.rgb.begin() + i, window.rgb.begin() + i + 3, window.rgb.begin());
    EXPECT_EQ(key, window.rgb.size() / 3);
    EXPECT_EQ(window.width, 320);

    Picture timeline;
    ASSERT_TRUE(mmr::play::ReadPicture(OutFile("timeline.png"), &timeline, &error)) << error;
    EXPECT_EQ(timeline.width, 800);
}

TEST_F(PlayTest, WithoutAClientTheRendererStepsAsideAndTheClipPlaysLocally) {
    const std::string clip = Clip(Spec("asf", "wmv2", "wmav2"), "clip.wmv");
    const PlayRun r = Run({"--no-client", clip});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("stepped aside"), std::string::npos) << r.out;
    const std::string summary = ReadText(OutFile("summary.json"));
    EXPECT_EQ(JsonNumber(summary, "redirected"), 0);
    EXPECT_EQ(JsonNumber(summary, "local_frames"), 50);
    EXPECT_GT(JsonNumber(summary, "local_audio_bytes"), 0);
}

TEST_F(PlayTest, CompareLocalPlaysTwiceAndPrintsBothCpuTimes) {
    const std::string clip = Clip(Spec("avi", "mpeg4", "pcm_s16le"), "clip.avi");
    const PlayRun r = Run({"--compare-local", clip});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("compare: server CPU redirected"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ratio"), std::string::npos) << r.out;
}

TEST_F(PlayTest, AClientKilledMidPlayEndsThePlayWithExitOneAndSaysSo) {
    ClipSpec spec = Spec("avi", "mpeg4", "pcm_s16le");
    spec.width = 1280;
    spec.height = 720;
    spec.seconds = 1;
    const std::string clip = Clip(spec, "big.avi");
    // The client saves every frame as a PNG, which keeps it decoding for a while after the
    // server has sent the clip: the play is not over until it says so.
    auto play = Start({"--client-arg", "--save-every", "--client-arg", "1", clip});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (CountLogLines({"\"rec\":\"decoded\"", "\"stream\":\"video\""}) < 3 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(CountLogLines({"\"rec\":\"message\"", "\"id\":16"}), 0u) << "the play ended too soon";
    const pid_t client = std::atoi(ReadText(OutFile("client.pid")).c_str());
    ASSERT_GT(client, 0);
    ASSERT_EQ(::kill(client, SIGKILL), 0);

    const auto killed = std::chrono::steady_clock::now();
    const int code = play->Wait(20000);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    EXPECT_EQ(code, 1) << play->out() << play->err();
    EXPECT_NE(play->err().find("the client went away"), std::string::npos) << play->err();
    EXPECT_NE(play->err().find("signal 9"), std::string::npos) << play->err();
    EXPECT_LT(took, 5.0);
}

TEST_F(PlayTest, AChannelDroppedWhileTheClientStaysEndsThePlayWithExitOne) {
    // The client closes the channel at the first window report, while the graph is paused,
    // and keeps its AV connection: no end-of-stream message can come any more, and the
    // player says so at once rather than waiting for its timeout.
    const std::string clip = Clip(Spec("asf", "wmv2", "wmav2"), "clip.wmv");
    const auto start = std::chrono::steady_clock::now();
    const PlayRun r =
        Run({"--timeout", "60", "--client-arg", "--drop-on", "--client-arg", "VIDEO_WINDOW", clip});
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("the link to the client failed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("channel_closed"), std::string::npos) << r.err;
    EXPECT_LT(took, 30.0);
}

TEST_F(PlayTest, AStreamNothingTakesIsNamedInTheSummary) {
    // The demultiplexer offers no type for uncompressed video in AVI: the sound plays, the
    // picture is left out, and the summary says so rather than claiming the clip played.
    const std::string clip = Clip(Spec("avi", "rawvideo", "pcm_s16le"), "raw.avi");
    const PlayRun r = Run({clip});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("the video codec rawvideo is not supported (video: WMV1"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("that stream is left out"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace mmr::test

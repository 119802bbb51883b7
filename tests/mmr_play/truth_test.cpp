// What mmr-play says is what happened: a codec it cannot play is named before anything
// plays, summary.json has one layout whatever the outcome, debugger output stands apart,
// the figures carry their true names and signs, and the command line follows the usual
// conventions.
#include <sstream>
#include <string>
#include <vector>

#include "tests/client/subprocess.h"
#include "tests/mmr_play/play_fixture.h"

namespace mmr::test {
namespace {

using mmr::client::testing::Subprocess;

ClipSpec Spec(const std::string& container, const std::string& video, const std::string& audio) {
    ClipSpec s;
    s.container = container;
    s.video = video;
    s.audio = audio;
    return s;
}

class TruthTest : public PlayTest {
protected:
    // summary.json read by a real JSON parser: its keys in order, then KEY=VALUE for the
    // keys asked for ("null" for null).
    std::vector<std::string> Summary(const std::string& file,
                                     const std::vector<std::string>& keys) {
        static const char kScript[] = R"(
import json, sys
try:
    d = json.load(open(sys.argv[1], encoding="utf-8"))
    print("keys=" + ",".join(d.keys()))
    for k in sys.argv[2:]:
        v = d[k]
        print("%s=%s" % (k, "null" if v is None else json.dumps(v)))
except Exception as e:
    print("error=%r" % e)
)";
        std::vector<std::string> args = {"-c", kScript, file};
        args.insert(args.end(), keys.begin(), keys.end());
        Subprocess p("/usr/bin/env",
                     [&] {
                         args.insert(args.begin(), "python3");
                         return args;
                     }(),
                     {});
        p.Wait(30000);
        std::vector<std::string> lines;
        std::istringstream in(p.out());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
};

TEST_F(TruthTest, ACodecThatCannotPlayIsNamedBeforeAnythingPlays) {
    // No stream plays: refused up front, exit 2, with the codec and the supported ones.
    const PlayRun vp9 = Run({Clip(Spec("matroska", "libvpx-vp9", ""), "vp9.mkv")});
    EXPECT_EQ(vp9.exit_code, 2) << vp9.out << vp9.err;
    EXPECT_NE(vp9.err.find("the video codec vp9 is not supported (video: WMV1, WMV2, WMV3"),
              std::string::npos)
        << vp9.err;
    EXPECT_NE(vp9.err.find("audio: PCM"), std::string::npos) << vp9.err;
    EXPECT_EQ(vp9.out.find("could not render"), std::string::npos) << vp9.out;
    // One stream plays: the other is left out with the same words, and the play goes on.
    const PlayRun mixed = Run({Clip(Spec("matroska", "mpeg4", "flac"), "flac.mkv")});
    EXPECT_EQ(mixed.exit_code, 0) << mixed.out << mixed.err;
    EXPECT_NE(mixed.out.find("the audio codec flac is not supported"), std::string::npos)
        << mixed.out;
    // --help lists them too.
    const PlayRun help = Run({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("Video codecs: WMV1"), std::string::npos) << help.out;
}

TEST_F(TruthTest, SummaryJsonHasOneLayoutWithNullForWhatWasNotMeasured) {
    const std::string clip = Clip(Spec("asf", "wmv2", "wmav2"), "clip.wmv");
    const std::vector<std::string> asked = {"schema_version",      "outcome",
                                            "video_samples",       "link_packets",
                                            "av_offset_lowest_ms", "reason"};
    const PlayRun played = Run({clip});
    ASSERT_EQ(played.exit_code, 0) << played.err;
    const std::vector<std::string> a = Summary(OutFile("summary.json"), asked);
    const PlayRun local = Run({"--no-client", clip});
    ASSERT_EQ(local.exit_code, 0) << local.err;
    const std::vector<std::string> b = Summary(OutFile("summary.json"), asked);
    // A client that drops the channel as the clip starts: the play fails.
    const PlayRun failed = Run({"--client-arg", "--drop-on", "--client-arg", "RUN", clip});
    EXPECT_EQ(failed.exit_code, 1) << failed.err;
    const std::vector<std::string> c = Summary(OutFile("summary.json"), asked);
    ASSERT_EQ(a.size(), asked.size() + 1) << ::testing::PrintToString(a);
    ASSERT_EQ(b.size(), asked.size() + 1) << ::testing::PrintToString(b);
    ASSERT_EQ(c.size(), asked.size() + 1) << ::testing::PrintToString(c);
    EXPECT_EQ(a[0], b[0]);
    EXPECT_EQ(a[0], c[0]);
    // The layout is the one docs/MMR-PLAY.md lists, field for field.
    std::istringstream doc(ReadText(std::string(MMR_SOURCE_DIR) + "/docs/MMR-PLAY.md"));
    std::string documented = "keys=";
    bool table = false;
    for (std::string line; std::getline(doc, line);) {
        if (line == "<!-- doc-check: summary_fields -->")
            table = true;
        else if (table && line.rfind("| `", 0) == 0)
            documented +=
                (documented.size() > 5 ? "," : "") + line.substr(3, line.find('`', 3) - 3);
        else if (table && line.empty() && documented.size() > 5)
            break;
    }
    EXPECT_EQ(a[0], documented);
    EXPECT_EQ(a[1], "schema_version=1");
    EXPECT_EQ(a[2], "outcome=\"played\"");
    EXPECT_EQ(a[6], "reason=null");
    // No client: nothing the client received was measured, nor the link's packets.
    EXPECT_EQ(b[3], "video_samples=null");
    EXPECT_EQ(b[4], "link_packets=null");
    EXPECT_EQ(b[5], "av_offset_lowest_ms=null");
    EXPECT_EQ(c[2], "outcome=\"failed\"");
    EXPECT_NE(c[6], "reason=null");
    // --json - prints the same JSON alone on standard output.
    const PlayRun piped = Run({"--json", "-", "-q", clip});
    ASSERT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_EQ(piped.out, ReadText(OutFile("summary.json")));
    EXPECT_NE(piped.err.find("summary:"), std::string::npos) << piped.err;
}

TEST_F(TruthTest, TheFiguresSayWhatTheyCount) {
    const PlayRun r = Run({Clip(Spec("avi", "mpeg4", "pcm_s16le"), "clip.avi")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The second renderer the graph builder tries is refused; its debugger text is not glued
    // to our own output, and the summary explains it.
    EXPECT_EQ(r.err.find("***ANOTHER INSTANCE***progress"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("***ANOTHER INSTANCE***summary"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the graph builder tried a second redirection renderer"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("sent without waiting for an answer"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("unanswered"), std::string::npos) << r.out;
    // Signed extremes with the sign defined.
    EXPECT_NE(r.out.find("(+: the picture ahead of the sound)"), std::string::npos) << r.out;
    const std::string summary = ReadText(OutFile("summary.json"));
    EXPECT_LE(JsonNumber(summary, "av_offset_lowest_ms"), JsonNumber(summary, "av_offset_ms"));
    EXPECT_GE(JsonNumber(summary, "av_offset_highest_ms"), JsonNumber(summary, "av_offset_ms"));
    // -v shows each debugger text on a line of its own, marked, and unchanged.
    const PlayRun verbose = Run({"-v", Clip(Spec("avi", "mpeg4", ""), "video.avi")});
    ASSERT_EQ(verbose.exit_code, 0) << verbose.err;
    EXPECT_NE(verbose.err.find("\ndebugger output: ***ANOTHER INSTANCE***\n"), std::string::npos)
        << verbose.err;
    // MPEG-1 has a name, not a bare GUID.
    const PlayRun mpeg1 = Run({Clip(Spec("mpeg", "mpeg1video", "mp2"), "clip.mpg")});
    ASSERT_EQ(mpeg1.exit_code, 0) << mpeg1.err;
    EXPECT_NE(mpeg1.out.find("video (MPEG-1 video, MPEG1"), std::string::npos) << mpeg1.out;
}

TEST_F(TruthTest, CommandLineConventions) {
    const std::string clip = Clip(Spec("avi", "mpeg4", "pcm_s16le"), "clip.avi");
    const PlayRun version = Run({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out.rfind("mmr-play ", 0), 0u) << version.out;
    // --opt=value and -- before an operand.
    const PlayRun r = Run({"--sheet-frames=2", "--", clip});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("(2 frames"), std::string::npos) << r.out;
    // Standard error is no terminal here: the last progress line is where the play ended.
    const size_t last = r.err.rfind("progress: ");
    ASSERT_NE(last, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1.0 / 1.0 s", last), std::string::npos) << r.err.substr(last);
    // A client that never sends message 16: the wait for it is announced with its bound.
    const PlayRun silent = Run({"--client-arg", "--no-end-of-stream", "--timeout", "4", clip});
    EXPECT_EQ(silent.exit_code, 1) << silent.err;
    EXPECT_NE(silent.err.find("waiting for the client's message 16 (gives up in "),
              std::string::npos)
        << silent.err;
    EXPECT_EQ(Run({"--bogus=1"}).exit_code, 2);
}

}  // namespace
}  // namespace mmr::test

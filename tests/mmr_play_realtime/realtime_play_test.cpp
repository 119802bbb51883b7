// mmr-play with its client presenting at the media clock, as a user runs it: the play takes
// the clip's time, the server waits on a client that reads only as fast as it presents,
// message 16 goes back after the last frame was shown, and a script drives the graph.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/mmr_play/play_fixture.h"
#include "tools/mmr-play/builtin_clip.h"
#include "tools/mmr-play/client_log.h"

namespace mmr::test {
namespace {

class RealTimePlay : public PlayTest {
protected:
    // The client's log lines, parsed, in order.
    std::vector<mmr::play::LogLine> ClientLog() const {
        std::ifstream in(OutFile("client.jsonl"));
        std::vector<mmr::play::LogLine> lines;
        for (std::string text; std::getline(in, text);) {
            mmr::play::LogLine l;
            if (mmr::play::ParseLogLine(text, &l))
                lines.push_back(std::move(l));
        }
        return lines;
    }
};

TEST_F(RealTimePlay, TheServerWaitsForTheClientAndHearsTheEndAfterTheLastFrameShown) {
    // Fat samples (grain defeats the encoder), so that what the client holds back is more
    // than the sockets between them can take (the server's send buffer on this host takes
    // megabytes).
    mmr::play::ClipRecipe recipe;
    recipe.width = 640;
    recipe.height = 480;
    recipe.seconds = 4;
    recipe.noise = 60;
    recipe.video_bit_rate = 60000000;
    const std::string clip = dir_.File("fat.avi");
    std::string error;
    ASSERT_TRUE(mmr::play::MakeClip(recipe, clip, &error)) << error;

    const PlayRun r = Run({"--client-arg", "--jitter-ms", "--client-arg", "200", clip});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string summary = ReadText(OutFile("summary.json"));
    const double media = JsonNumber(summary, "duration_s");
    EXPECT_GE(JsonNumber(summary, "wall_s"), media * 0.95) << "played at the media clock";
    EXPECT_GT(JsonNumber(summary, "link_send_ms"), 300)
        << "the server's sends waited on a client that reads as it presents";
    const double shown = JsonNumber(summary, "frames_presented");
    EXPECT_EQ(shown + JsonNumber(summary, "frames_dropped"), 100) << "every frame accounted for";
    EXPECT_GT(shown, 0);

    // The client held no more than its buffer, and answered the end after the last frame.
    // One exception is by design: a stream may grow past its buffer while the other runs
    // short (below half its buffer), since the other's next samples may be behind it on the
    // connection. This clip's sound comes in packets of about a second, so when one is late
    // the pictures grow; they may only grow past the buffer right after the sound ran short.
    double last_shown_ms = -1, message16_ms = -1, held = 0;
    int since_short = 100;  // presented frames since the sound last ran short
    std::vector<std::string> unexplained;
    for (const mmr::play::LogLine& l : ClientLog()) {
        if (l.Str("rec") == "present" && l.Str("outcome") == "shown") {
            last_shown_ms = l.Num("t_ms");
            since_short = l.Num("audio_buffer_ms") < 100 ? 0 : since_short + 1;
            const double now = l.Num("video_buffer_ms");
            if (now > 200 + 40 && now > held && since_short > 3)
                unexplained.push_back(std::to_string(now) + " ms at " +
                                      std::to_string(last_shown_ms));
            held = now;
        }
        if (l.Str("rec") == "message" && l.Num("id") == 16 && message16_ms < 0)
            message16_ms = l.Num("t_ms");
    }
    ASSERT_GE(message16_ms, 0) << "no message 16";
    EXPECT_GE(message16_ms, last_shown_ms) << "message 16 before the last frame was shown";
    EXPECT_TRUE(unexplained.empty()) << "the client held more than its 200 ms while the sound "
                                        "did not run short: "
                                     << unexplained.front();
}

TEST_F(RealTimePlay, AScriptPausesSeeksAndStopsAndTheSummarySaysWhatEachCost) {
    const PlayRun r =
        Run({"--script", "seek@0.6s:3s,pause@1.1s,volume@1.2s:-1000,run@1.6s,stop@2.6s"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const char* step :
         {"seek@0.6s:3s", "pause@1.1s", "volume@1.2s:-1000", "run@1.6s", "stop@2.6s"})
        EXPECT_NE(r.out.find(step), std::string::npos) << step << " missing from\n" << r.out;
    const std::string summary = ReadText(OutFile("summary.json"));
    EXPECT_NE(summary.find("\"script\":[{\"step\":\"seek@0.6s:3s\""), std::string::npos) << summary;
    EXPECT_GE(JsonNumber(summary, "wall_s"), 2.4) << "the play lasts until the script's stop";
    // Each step at its time: the loop wakes for it, not at its next look at the client
    // (every 250 ms from Run, which would do most of these steps 0.15 s late), and never
    // before it.
    int steps = 0;
    for (size_t at = summary.find("\"at_s\":"); at != std::string::npos;
         at = summary.find("\"at_s\":", at + 1), ++steps) {
        const std::string step = summary.substr(at);
        const double due = JsonNumber(step, "at_s"), done = JsonNumber(step, "done_at_s");
        EXPECT_GE(done, due) << step.substr(0, 60);
        EXPECT_LT(done, due + 0.1) << step.substr(0, 60);
    }
    EXPECT_EQ(steps, 5);
    EXPECT_GT(JsonNumber(summary, "seek_latency_max_ms"), 0) << "the seek was measured";
    // The client saw the controls, in order.
    std::vector<std::string> seen;
    for (const mmr::play::LogLine& l : ClientLog())
        if (l.Str("rec") == "command" && l.Str("dir") == "in")
            for (const char* name : {"BEGINFLUSH", "PAUSE", "SET_VOLUME", "RUN", "STOP"})
                if (l.Str("name") == name && (seen.empty() || seen.back() != name))
                    seen.push_back(name);
    const std::string order = [&] {
        std::string s;
        for (const std::string& n : seen)
            s += n + " ";
        return s;
    }();
    // A seek while running pauses, flushes and runs again.
    EXPECT_NE(order.find("PAUSE BEGINFLUSH RUN PAUSE SET_VOLUME RUN STOP"), std::string::npos)
        << order;
}

TEST_F(RealTimePlay, FastKeepsMachineSpeedAndFastClientOnlyReads) {
    PlayRun r = Run({"--fast"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::string summary = ReadText(OutFile("summary.json"));
    EXPECT_LT(JsonNumber(summary, "wall_s"), JsonNumber(summary, "duration_s") / 2);
    EXPECT_NE(summary.find("\"presentation\":null"), std::string::npos) << summary;
    EXPECT_GT(JsonNumber(summary, "video_decoded"), 0);

    r = Run({"--fast-client"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    summary = ReadText(OutFile("summary.json"));
    EXPECT_EQ(JsonNumber(summary, "video_decoded"), 0);
    EXPECT_EQ(CountLogLines({"\"rec\":\"jpeg\""}), 0u);
}

}  // namespace
}  // namespace mmr::test

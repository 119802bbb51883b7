// The client link's per-session figures on their own: counts from several threads add up,
// a reused slot starts from zero, records for a session that has ended or for another id
// in the same slot are not counted, and the end of a session writes one trace line.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "netserver/records.h"
#include "netserver/session_stats.h"
#include "platform/os/trace_config.h"
#include "tests/os/temp_dir.h"

namespace mmr {
namespace {

void SendPackets(int32_t session, int32_t type, int n, uint64_t bytes, bool sent) {
    for (int i = 0; i < n; ++i) {
        MmrAvSendFigures f(session, type, bytes);
        if (sent)
            f.Sent();
    }
}

TEST(SessionFiguresTest, StreamingThreadsAddUpAndFailedSendsCountAsDropped) {
    MmrSessionFiguresBegin(7);
    std::thread video([] { SendPackets(7, VIDEO_SAMPLE, 5000, 1036, true); });
    std::thread audio([] { SendPackets(7, AUDIO_SAMPLE, 3000, 136, true); });
    SendPackets(7, END_OF_STREAM, 1, 36, true);
    SendPackets(7, VIDEO_SAMPLE, 4, 1036, false);
    video.join();
    audio.join();
    { MmrCommandFigures waited(7, true); }
    { MmrCommandFigures notWaited(7, false); }

    MmrSessionFigures f{};
    ASSERT_TRUE(MmrGetSessionFigures(7, &f));
    EXPECT_EQ(f.videoSamples, 5000u);
    EXPECT_EQ(f.audioSamples, 3000u);
    EXPECT_EQ(f.avPackets, 8001u);
    EXPECT_EQ(f.avBytes, 5000u * 1036 + 3000u * 136 + 36);
    EXPECT_EQ(f.dropped, 4u);
    EXPECT_EQ(f.commands, 1u);
    EXPECT_EQ(f.commandsNoWait, 1u);
    EXPECT_LE(f.sendMaxNs, f.sendNs);
    MmrSessionFiguresEnd(7);
}

TEST(SessionFiguresTest, AReusedSlotStartsFromZeroAndOtherIdsAreNotCounted) {
    MmrSessionFiguresBegin(3);
    SendPackets(3, VIDEO_SAMPLE, 10, 100, true);
    MmrSessionFiguresEnd(3);
    SendPackets(3, VIDEO_SAMPLE, 10, 100, true);  // after its end: not counted anywhere
    MmrSessionFigures f{};
    EXPECT_FALSE(MmrGetSessionFigures(3, &f));

    MmrSessionFiguresBegin(35);                   // the same slot (35 mod 32), a new session
    SendPackets(3, VIDEO_SAMPLE, 10, 100, true);  // the old id: not this session's
    SendPackets(35, AUDIO_SAMPLE, 2, 50, true);
    ASSERT_TRUE(MmrGetSessionFigures(35, &f));
    EXPECT_EQ(f.videoSamples, 0u);
    EXPECT_EQ(f.audioSamples, 2u);
    EXPECT_EQ(f.avBytes, 100u);

    MmrSessionFigures all[32];
    const int32_t n = MmrQuerySessionFigures(all, 32);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(all[0].sessionId, 35);
    MmrSessionFiguresEnd(35);
    EXPECT_EQ(MmrQuerySessionFigures(all, 32), 0);
}

TEST(SessionFiguresTest, TheEndOfASessionWritesItsFiguresToTheTrace) {
    test::TempDir dir;
    const std::string trace = dir.File("trace.txt");
    ASSERT_TRUE(os::ConfigureTrace(trace.c_str()));
    MmrSessionFiguresBegin(12);
    SendPackets(12, VIDEO_SAMPLE, 3, 1000, true);
    SendPackets(12, AUDIO_SAMPLE, 2, 100, true);
    SendPackets(12, AUDIO_SAMPLE, 1, 100, false);
    MmrSessionFiguresEnd(12);
    MmrSessionFiguresEnd(12);  // once only
    os::ConfigureTrace(nullptr);
    std::ifstream in(trace);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    const std::string line = "session 12 figures: av 3200 bytes in 5 packets (video 3, audio 2)";
    ASSERT_NE(s.find(line), std::string::npos) << s;
    EXPECT_EQ(s.find(line), s.rfind(line));
    EXPECT_NE(s.find("1 samples dropped"), std::string::npos) << s;
}

}  // namespace
}  // namespace mmr

// URL playback for source-filter sessions: running time, pauses and seeks decide when the
// client's message 16 is due, and a plan made void by a later command is not sent.
#include <gtest/gtest.h>

#include <chrono>

#include "client/url_playback.h"
#include "tests/client/client_fixture.h"

namespace mmr::client {
namespace {

using std::chrono::milliseconds;
using Clock = UrlPlayback::Clock;

constexpr int64_t kMs = 10000;  // 100-ns units per millisecond
constexpr uint32_t kAbsolute = 0x1, kRelative = 0x2, kNoPositioning = 0x0;

TEST(ClientUrlPlayback, RunningTimePausesAndSeeksDecideTheEnd) {
    UrlPlayback p(1000 * kMs);
    const Clock::time_point t0{};
    EXPECT_FALSE(p.Run(1, t0)) << "a session that opened no URL does not play";
    p.Open(1);

    auto first = p.Run(1, t0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->at, t0 + milliseconds(1000));
    p.Pause(1, t0 + milliseconds(300));
    EXPECT_EQ(p.Position(1, t0 + milliseconds(900)), 300 * kMs);
    EXPECT_FALSE(p.TakeEnd(1, first->generation)) << "the pause voids the first plan";

    auto second = p.Run(1, t0 + milliseconds(2000));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->at, t0 + milliseconds(2700));

    // Seeks while running: relative from the running position, absolute, clamped, and
    // a call that does not position leaves the plan alone.
    EXPECT_FALSE(p.Seek(1, 0, kNoPositioning, t0 + milliseconds(2100)));
    auto rel = p.Seek(1, 200 * kMs, kRelative, t0 + milliseconds(2100));  // 400 + 200
    ASSERT_TRUE(rel);
    EXPECT_EQ(rel->at, t0 + milliseconds(2500));
    auto abs = p.Seek(1, 5000 * kMs, kAbsolute, t0 + milliseconds(2200));  // past the end
    ASSERT_TRUE(abs);
    EXPECT_EQ(abs->at, t0 + milliseconds(2200));
    EXPECT_FALSE(p.TakeEnd(1, second->generation));
    EXPECT_FALSE(p.TakeEnd(1, rel->generation));
    EXPECT_TRUE(p.TakeEnd(1, abs->generation));
    EXPECT_FALSE(p.TakeEnd(1, abs->generation)) << "an end is taken once";
    EXPECT_EQ(p.Position(1, t0 + milliseconds(3000)), 1000 * kMs);

    // A seek back after the end plays again from there.
    p.Pause(1, t0 + milliseconds(3000));
    ASSERT_FALSE(p.Seek(1, 900 * kMs, kAbsolute, t0 + milliseconds(3000)));  // paused: no plan
    auto again = p.Run(1, t0 + milliseconds(4000));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->at, t0 + milliseconds(4100));
    p.Destroy(1);
    EXPECT_FALSE(p.TakeEnd(1, again->generation));
}

}  // namespace

namespace testing {
namespace {

TEST_F(ClientTest, PlaysOpenedUrlsAndSendsMessage16AtTheirEnd) {
    ClientConfig config;
    config.play_urls = true;
    config.open_url.duration = 150 * kMs;
    StartClient(config);
    auto ch = Connect();
    ASSERT_TRUE(ch->Exchange(OPEN_URL, 2, MmrEncodeUrl(u"qvmc://h/x")));
    // A session without a URL never ends by itself.
    ASSERT_TRUE(ch->Exchange(RUN, 5, std::vector<uint8_t>(8, 0)));

    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(ch->Exchange(RUN, 2, std::vector<uint8_t>(8, 0)));
    ASSERT_TRUE(ch->Exchange(PAUSE, 2));  // voids the plan at once
    EXPECT_FALSE(ch->Read(300));
    ASSERT_TRUE(ch->Exchange(RUN, 2, std::vector<uint8_t>(8, 0)));
    auto eos = ch->Read();
    ASSERT_TRUE(eos);
    EXPECT_EQ(eos->header.commandId, CLIENT_END_OF_STREAM);
    EXPECT_EQ(eos->header.sessionId, 2);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(300 + 100));
    EXPECT_FALSE(ch->Read(200)) << "one message per end";
    EXPECT_EQ(LogLinesWith({"\"rec\":\"message\"", "\"after\":\"URL played to its end\""}).size(),
              1u);
}

}  // namespace
}  // namespace testing
}  // namespace mmr::client

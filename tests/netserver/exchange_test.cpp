// The command exchange over an in-memory channel: matching, discarding, time-outs and the
// session breaking, the reader's handling of what the client sends.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tests/netserver/fake_client.h"

namespace mmr::test {
namespace {

std::vector<uint8_t> Int32Payload(int32_t v) {
    std::vector<uint8_t> p(4);
    MmrPutLe32(p.data(), static_cast<uint32_t>(v));
    return p;
}

TEST(CommandExchange, MatchesIdAndSessionAndDiscardsEarlierAnswers) {
    ServerFixture f;
    int32_t sid = -1;
    ASSERT_EQ(f.Register(&sid), 0);
    // STOP is answered late, together with a stray answer for another session and then
    // the real one: the waiting SET_VOLUME must skip both and keep waiting.
    f.client->SetPolicy([](const SeenCommand& c) -> std::vector<std::vector<uint8_t>> {
        if (c.header.commandId == STOP)
            return {};
        if (c.header.commandId == SET_VOLUME) {
            const uint8_t reply[3] = {1, 2, 3};
            return {MmrEncodeResultMessage(STOP, c.header.sessionId, 0),
                    MmrEncodeResultMessage(SET_VOLUME, c.header.sessionId + 5, 0),
                    MmrEncodeResultMessage(SET_VOLUME, c.header.sessionId, 9, reply)};
        }
        return AcceptAll(c);
    });
    MmrResult r;
    const MmrCommand stop(STOP, sid);
    EXPECT_EQ(f.server->SendCmd(&stop, &r, kMmrNoWait), 0);
    EXPECT_EQ(r.commandId, STOP);
    EXPECT_EQ(r.status, 0);

    const auto volume = Int32Payload(-2500);
    const MmrCommand set(SET_VOLUME, sid, volume);
    EXPECT_EQ(f.server->SendCmd(&set, &r, kMmrCommandWait), 0);
    EXPECT_EQ(r.commandId, SET_VOLUME);
    EXPECT_EQ(r.sessionId, sid);
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.payloadLength, 3);
    EXPECT_EQ(r.payload, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(f.server->SessionActive(sid));

    // What the client saw is exactly the records, byte for byte.
    auto seen = f.client->Seen();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[1].header.commandId, STOP);
    EXPECT_EQ(seen[1].header.payloadLength, 0);
    EXPECT_EQ(seen[2].payload, volume);
}

TEST(CommandExchange, TimeOutBreaksTheSessionOnce) {
    ServerFixture f;
    int32_t sid = -1;
    ASSERT_EQ(f.Register(&sid), 0);
    f.server->SetWaitScale(0.01);  // 8 s becomes 80 ms
    f.client->SetPolicy([](const SeenCommand& c) -> std::vector<std::vector<uint8_t>> {
        if (c.header.commandId == SET_BALANCE)
            return {};  // never answered
        return AcceptAll(c);
    });
    const auto balance = Int32Payload(100);
    const MmrCommand cmd(SET_BALANCE, sid, balance);
    MmrResult r;
    EXPECT_EQ(f.server->SendCmd(&cmd, &r, kMmrCommandWait), kMmrTimedOut);
    EXPECT_EQ(r.commandId, SET_BALANCE);
    EXPECT_EQ(r.sessionId, sid);
    EXPECT_EQ(r.status, -1);
    EXPECT_FALSE(r.HasPayload());
    EXPECT_FALSE(f.server->SessionActive(sid));

    ASSERT_TRUE(f.client->WaitFor(DESTROY_PROXY, 1));
    auto calls = RecordedCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].eventId, CLIENT_END_OF_STREAM);
    EXPECT_FALSE(calls[0].hadPayload);
    EXPECT_EQ(calls[0].length, 0);
    EXPECT_EQ(calls[0].sessionId, sid);

    // Later commands fail at once and write nothing.
    const int writes = f.Pair()->ServerWrites();
    EXPECT_EQ(f.server->SendCmd(&cmd, &r, kMmrCommandWait), -1);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(f.Pair()->ServerWrites(), writes);
    EXPECT_EQ(f.client->Count(DESTROY_PROXY), 1);
    EXPECT_EQ(RecordedCalls().size(), 1u);

    // The broken session is counted down by its destroy like any other.
    EXPECT_EQ(f.server->MmrDestroyProxy(sid), 0);
    EXPECT_EQ(g_proxyCount, 0);
    EXPECT_FALSE(f.server->ChannelOpen());
}

TEST(CommandExchange, StreamOfUnaskedAnswersCannotHoldAWaitPastItsLimit) {
    ServerFixture f;
    int32_t sid = -1;
    ASSERT_EQ(f.Register(&sid), 0);
    f.server->SetWaitScale(0.01);  // 8 s becomes 80 ms
    f.client->SetPolicy([](const SeenCommand& c) -> std::vector<std::vector<uint8_t>> {
        if (c.header.commandId == SET_BALANCE)
            return {};  // its own answer never comes
        return AcceptAll(c);
    });
    // Answers to STOP, one every 5 ms, for as long as the sender waits (3 s at most).
    std::atomic<bool> senderDone{false};
    std::atomic<bool> floodRanOut{false};
    std::thread flood([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!senderDone.load()) {
            if (std::chrono::steady_clock::now() > end) {
                floodRanOut.store(true);
                return;
            }
            f.Pair()->PeerWrite(MmrEncodeResultMessage(STOP, sid, 0));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const MmrCommand cmd(SET_BALANCE, sid, Int32Payload(0));
    MmrResult r;
    const int32_t outcome = f.server->SendCmd(&cmd, &r, kMmrCommandWait);
    senderDone.store(true);
    flood.join();
    EXPECT_EQ(outcome, kMmrTimedOut);
    EXPECT_FALSE(floodRanOut.load()) << "the wait lasted as long as the flood";
    EXPECT_EQ(r.status, -1);
    EXPECT_FALSE(f.server->SessionActive(sid));
}

TEST(CommandExchange, WriteFailureLeavesTheResultClearedAndBreaksTheSession) {
    ServerFixture f;
    int32_t sid = -1;
    ASSERT_EQ(f.Register(&sid), 0);
    f.Pair()->FailServerWrites(true);
    const MmrCommand cmd(PAUSE, sid);
    MmrResult r;
    r.commandId = 99;
    EXPECT_EQ(f.server->SendCmd(&cmd, &r, kMmrCommandWait), -1);
    EXPECT_EQ(r.commandId, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(f.server->SessionActive(sid));
    ASSERT_EQ(RecordedCalls().size(), 1u);
    EXPECT_EQ(RecordedCalls()[0].sessionId, sid);
}

// A client that vanishes while one session waits and the other sends nothing: the waiting
// command ends at once rather than at its 8 s limit, and both filters are told, so a player
// with nothing to send completes too.
TEST(CommandExchange, AVanishedClientBreaksEverySessionAndEndsTheirWaitsAtOnce) {
    ServerFixture f;
    int32_t idle = -1, waiting = -1;
    ASSERT_EQ(f.Register(&idle), 0);
    ASSERT_EQ(f.Register(&waiting), 0);
    std::atomic<bool> seen{false};
    f.client->SetPolicy([&](const SeenCommand& c) -> std::vector<std::vector<uint8_t>> {
        if (c.header.commandId == PAUSE)
            seen.store(true);
        return {};  // never answers
    });
    int32_t rc = 0;
    MmrResult r;
    Background pause([&] {
        const MmrCommand cmd(PAUSE, waiting);
        rc = f.server->SendCmd(&cmd, &r, kMmrCommandWait);
    });
    ASSERT_TRUE(WaitUntil([&] { return seen.load(); }));
    f.Pair()->PeerClose();
    pause.MustEnd(2000, "a wait outlived the channel's reader");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(r.status, -1);
    ASSERT_TRUE(WaitForCalls(2));
    std::set<int32_t> told;
    for (const auto& call : RecordedCalls()) {
        EXPECT_EQ(call.eventId, CLIENT_END_OF_STREAM);
        EXPECT_TRUE(call.payload.empty());
        told.insert(call.sessionId);
    }
    EXPECT_EQ(told, (std::set<int32_t>{idle, waiting}));
    EXPECT_FALSE(f.server->SessionActive(idle));
    EXPECT_FALSE(f.server->SessionActive(waiting));
}

TEST(CommandExchange, ClientEndOfStreamReachesItsSessionsCallback) {
    ServerFixture f;
    int32_t s0 = -1, s1 = -1;
    ASSERT_EQ(f.Register(&s0), 0);
    ASSERT_EQ(f.Register(&s1), 0);
    f.server->SetEventCallback(nullptr, s0);  // a slot without a callback drops it
    const uint8_t extra[2] = {0xAB, 0xCD};
    f.Pair()->PeerWrite(MmrEncodeResultMessage(CLIENT_END_OF_STREAM, s0, 0));
    f.Pair()->PeerWrite(MmrEncodeResultMessage(CLIENT_END_OF_STREAM, s1, 0, extra));
    ASSERT_TRUE(WaitForCalls(1));
    auto calls = RecordedCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].sessionId, s1);
    EXPECT_EQ(calls[0].payload, (std::vector<uint8_t>{0xAB, 0xCD}));

    // Message 16 is not a result: a waiting command still gets its own answer.
    const MmrCommand cmd(COLOR_KEY, s1, std::vector<uint8_t>(12));
    MmrResult r;
    EXPECT_EQ(f.server->SendCmd(&cmd, &r, kMmrCommandWait), 0);
    EXPECT_EQ(r.commandId, COLOR_KEY);
}

TEST(CommandExchange, EndOfStreamStormAroundAnAnswerReachesBoth) {
    ServerFixture f;
    int32_t sid = -1;
    ASSERT_EQ(f.Register(&sid), 0);
    constexpr int kStorm = 500;
    f.client->SetPolicy([](const SeenCommand& c) -> std::vector<std::vector<uint8_t>> {
        std::vector<std::vector<uint8_t>> out;
        for (int i = 0; i < kStorm; ++i) {
            if (i == kStorm / 2)
                out.push_back(MmrEncodeResultMessage(c.header.commandId, c.header.sessionId, 0));
            out.push_back(MmrEncodeResultMessage(CLIENT_END_OF_STREAM, c.header.sessionId, 0));
        }
        return out;
    });
    const MmrCommand cmd(SET_VOLUME, sid, Int32Payload(0));
    MmrResult r;
    EXPECT_EQ(f.server->SendCmd(&cmd, &r, kMmrCommandWait), 0);
    EXPECT_EQ(r.commandId, SET_VOLUME);
    ASSERT_TRUE(WaitForCalls(kStorm));
    EXPECT_EQ(RecordedCalls().size(), static_cast<size_t>(kStorm));
    EXPECT_TRUE(f.server->SessionActive(sid));
}

// Answers that nobody claims, followed by the client's end-of-stream message: the message
// must reach the callback without waiting for some later command to be sent.
struct UnclaimedAnswers {
    const char* name;
    bool waitForSetVolume;  // whether the second command waits for its answer
};

class UnclaimedAnswersTest : public ::testing::TestWithParam<UnclaimedAnswers> {};

TEST_P(UnclaimedAnswersTest, DoNotHoldBackEndOfStream) {
    ServerFixture f;
    int32_t sid = -1;
    ASSERT_EQ(f.Register(&sid), 0);
    // STOP is answered together with SET_VOLUME; after them come a stray answer and then
    // message 16.
    f.client->SetPolicy([](const SeenCommand& c) -> std::vector<std::vector<uint8_t>> {
        if (c.header.commandId == STOP)
            return {};
        if (c.header.commandId == SET_VOLUME)
            return {MmrEncodeResultMessage(STOP, c.header.sessionId, 0),
                    MmrEncodeResultMessage(SET_VOLUME, c.header.sessionId, 0),
                    MmrEncodeResultMessage(COLOR_KEY, c.header.sessionId, 0),
                    MmrEncodeResultMessage(CLIENT_END_OF_STREAM, c.header.sessionId, 0)};
        return AcceptAll(c);
    });
    MmrResult r;
    const MmrCommand stop(STOP, sid);
    ASSERT_EQ(f.server->SendCmd(&stop, &r, kMmrNoWait), 0);
    const MmrCommand volume(SET_VOLUME, sid, Int32Payload(0));
    const uint32_t wait = GetParam().waitForSetVolume ? kMmrCommandWait : kMmrNoWait;
    ASSERT_EQ(f.server->SendCmd(&volume, &r, wait), 0);
    EXPECT_TRUE(WaitForCalls(1, 2000));
    // The link still works: the next command gets its own answer.
    EXPECT_EQ(f.server->SendCmd(&volume, &r, kMmrCommandWait), 0);
    EXPECT_EQ(r.commandId, SET_VOLUME);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnclaimedAnswersTest,
                         ::testing::Values(UnclaimedAnswers{"AfterTwoCommandsWithoutWait", false},
                                           UnclaimedAnswers{"AfterAnAnsweredWait", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandExchange, UnknownIdIsHandledAsAResult) {
    ServerFixture f;
    int32_t sid = -1;
    ASSERT_EQ(f.Register(&sid), 0);
    f.client->SetPolicy([](const SeenCommand& c) -> std::vector<std::vector<uint8_t>> {
        if (c.header.commandId == RUN)
            return {MmrEncodeResultMessage(22, c.header.sessionId, 0),
                    MmrEncodeResultMessage(-3, c.header.sessionId, 0), AcceptAll(c)[0]};
        return AcceptAll(c);
    });
    const MmrCommand run(RUN, sid, std::vector<uint8_t>(8));
    MmrResult r;
    EXPECT_EQ(f.server->SendCmd(&run, &r, kMmrCommandWait), 0);
    EXPECT_EQ(r.commandId, RUN);
    EXPECT_TRUE(f.server->ReaderRunning());
}

// The record layout lets a client say "no payload" with any length of 0 or less, and a
// client that speaks only that layout may rely on it: such an answer stands as sent.
TEST(CommandExchange, NegativePayloadLengthCarriesNoPayload) {
    ServerFixture f;
    int32_t sid = -1;
    ASSERT_EQ(f.Register(&sid), 0);
    f.client->SetPolicy([](const SeenCommand& c) -> std::vector<std::vector<uint8_t>> {
        auto m = MmrEncodeResultMessage(c.header.commandId, c.header.sessionId, 0);
        MmrPutLe32(m.data() + 16, static_cast<uint32_t>(-5));
        return {m};
    });
    const MmrCommand cmd(SET_VOLUME, sid, Int32Payload(0));
    MmrResult r;
    EXPECT_EQ(f.server->SendCmd(&cmd, &r, kMmrCommandWait), 0);
    EXPECT_EQ(r.payloadLength, -5);
    EXPECT_FALSE(r.HasPayload());
    EXPECT_TRUE(f.server->ReaderRunning());
    // Nothing was read for it: the next answer is read in step.
    f.client->SetPolicy(AcceptAll);
    MmrResult next;
    EXPECT_EQ(f.server->SendCmd(&cmd, &next, kMmrCommandWait), 0);
    EXPECT_EQ(next.commandId, SET_VOLUME);
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(next.payloadLength, 0);
}

// What the client sends that must end the reader, and the infinite VIDEO_FORMAT wait with it.
struct ReaderEnd {
    const char* name;
    std::function<void(MmrMemoryChannelPair&, int32_t sid)> send;
};

class ReaderEndTest : public ::testing::TestWithParam<ReaderEnd> {};

TEST_P(ReaderEndTest, EndsTheReaderAndTheInfiniteWait) {
    ServerFixture f;
    int32_t sid = -1;
    ASSERT_EQ(f.Register(&sid), 0);
    f.client->SetPolicy([&](const SeenCommand& c) -> std::vector<std::vector<uint8_t>> {
        if (c.header.commandId == VIDEO_FORMAT)
            GetParam().send(*f.Pair(), c.header.sessionId);
        return {};
    });
    const MmrCommand format(VIDEO_FORMAT, sid, std::vector<uint8_t>(68));
    MmrResult r;
    EXPECT_EQ(f.server->SendCmd(&format, &r, kMmrWaitInfinite), -1);
    EXPECT_EQ(r.commandId, VIDEO_FORMAT);
    EXPECT_EQ(r.status, -1);
    EXPECT_FALSE(r.HasPayload());
    EXPECT_TRUE(WaitUntil([&] { return !f.server->ReaderRunning(); }));
    EXPECT_FALSE(f.server->SessionActive(sid));
}

INSTANTIATE_TEST_SUITE_P(
    ClientFaults, ReaderEndTest,
    ::testing::Values(ReaderEnd{"DropsTheChannel",
                                [](MmrMemoryChannelPair& p, int32_t) { p.PeerClose(); }},
                      ReaderEnd{"TwentyByteHeader",
                                [](MmrMemoryChannelPair& p, int32_t sid) {
                                    auto m = MmrEncodeResultMessage(VIDEO_FORMAT, sid, 0);
                                    p.PeerWrite(std::span<const uint8_t>(m).first(20));
                                    p.PeerClose();
                                }},
                      ReaderEnd{"ShortPayload",
                                [](MmrMemoryChannelPair& p, int32_t sid) {
                                    auto m = MmrEncodeResultMessage(VIDEO_FORMAT, sid, 0,
                                                                    std::vector<uint8_t>(40));
                                    p.PeerWrite(std::span<const uint8_t>(m).first(24 + 10));
                                    p.PeerClose();
                                }},
                      ReaderEnd{"HugePayloadAnnounced",
                                [](MmrMemoryChannelPair& p, int32_t sid) {
                                    // 2^31-1 bytes announced; the channel stays open and nothing
                                    // follows.
                                    auto m = MmrEncodeResultMessage(VIDEO_FORMAT, sid, 0);
                                    MmrPutLe32(m.data() + 16, 0x7FFFFFFFu);
                                    p.PeerWrite(m);
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandExchange, ReaderHoldingAnUnclaimedResultEndsAtCleanUp) {
    ServerFixture f;
    int32_t sid = -1;
    ASSERT_EQ(f.Register(&sid), 0);
    // Two results nobody asked for, while no command waits: the reader must neither hold
    // them past the clean-up nor keep the clean-up from ending it.
    f.Pair()->PeerWrite(MmrEncodeResultMessage(VIDEO_WINDOW, sid, 0));
    f.Pair()->PeerWrite(MmrEncodeResultMessage(VIDEO_WINDOW, sid, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(f.server->MmrDestroyProxy(sid), 0);  // joins the reader
    EXPECT_FALSE(f.server->ReaderRunning());
    EXPECT_FALSE(f.server->ChannelOpen());
}

TEST(CommandExchange, InactiveOrChannellessCommandsFailWithoutWriting) {
    ServerFixture f;
    MmrResult r;
    const MmrCommand cmd(STOP, 3);
    EXPECT_EQ(f.server->SendCmd(&cmd, &r, kMmrNoWait), -1);
    EXPECT_EQ(r.commandId, STOP);
    EXPECT_EQ(r.sessionId, 3);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(f.provider->OpenCount(), 0);
}

}  // namespace
}  // namespace mmr::test

namespace mmr::test {
namespace {

// A filter's callback that gives its session up as soon as the client says it has played
// to the end: it runs on the reader thread and closes the channel under the reader.
MmrNetworkServerImpl* g_closingServer = nullptr;
int32_t DestroyingCallback(int32_t eventId, const uint8_t* payload, int32_t length,
                           int32_t sessionId) {
    RecordingCallback(eventId, payload, length, sessionId);
    return g_closingServer->MmrDestroyProxy(sessionId);
}

TEST(CommandExchange, LastSessionReleasedFromTheReadersCallbackEndsTheReader) {
    ServerFixture f;
    int32_t sid = -1;
    ASSERT_EQ(f.Register(&sid), 0);
    g_closingServer = f.server.get();
    f.server->SetEventCallback(&DestroyingCallback, sid);
    f.Pair()->PeerWrite(MmrEncodeResultMessage(CLIENT_END_OF_STREAM, sid, 0));
    ASSERT_TRUE(WaitForCalls(1));
    EXPECT_TRUE(WaitUntil([&] { return !f.server->ReaderRunning(); }));
    EXPECT_FALSE(f.server->ChannelOpen());
    // The next generation opens a new channel with a reader of its own.
    int32_t next = -1;
    EXPECT_EQ(f.Register(&next), 0);
    EXPECT_EQ(next, 0);
    EXPECT_TRUE(f.server->ReaderRunning());
    g_closingServer = nullptr;
}

}  // namespace
}  // namespace mmr::test

namespace mmr::test {
namespace {

// A VIDEO_FORMAT for compressed video waits without limit, and this client never answers
// it while it answers everything else.
struct UnlimitedWait {
    const char* name;
    bool destroyTheWaitingSession;  // else another session is destroyed
};

class UnlimitedWaitTest : public ::testing::TestWithParam<UnlimitedWait> {};

TEST_P(UnlimitedWaitTest, DestroyDoesNotWaitForIt) {
    ServerFixture f;
    int32_t waiting = -1, other = -1, keep = -1;
    ASSERT_EQ(f.Register(&waiting), 0);
    ASSERT_EQ(f.Register(&other), 0);
    ASSERT_EQ(f.Register(&keep), 0);
    f.client->SetPolicy([](const SeenCommand& c) -> std::vector<std::vector<uint8_t>> {
        if (c.header.commandId == VIDEO_FORMAT)
            return {};
        return AcceptAll(c);
    });
    std::atomic<int32_t> outcome{1};
    MmrResult r;
    Background wait([&] {
        const MmrCommand format(VIDEO_FORMAT, waiting, std::vector<uint8_t>(68));
        outcome.store(f.server->SendCmd(&format, &r, kMmrWaitInfinite));
    });
    ASSERT_TRUE(f.client->WaitFor(VIDEO_FORMAT, 1));

    if (!GetParam().destroyTheWaitingSession) {
        MustEndWithin(2000, "destroying another session",
                      [&] { EXPECT_EQ(f.server->MmrDestroyProxy(other), 0); });
        // Commands of the other sessions go on meanwhile.
        MustEndWithin(2000, "a command beside the wait", [&] {
            const MmrCommand volume(SET_VOLUME, keep, std::vector<uint8_t>(4));
            MmrResult v;
            EXPECT_EQ(f.server->SendCmd(&volume, &v, kMmrCommandWait), 0);
        });
        EXPECT_FALSE(wait.Done());
        EXPECT_TRUE(f.server->SessionActive(waiting));
    }
    MustEndWithin(2000, "destroying the waiting session",
                  [&] { EXPECT_EQ(f.server->MmrDestroyProxy(waiting), 0); });
    wait.MustEnd(2000, "the unlimited wait after its session's destroy");
    EXPECT_EQ(outcome.load(), -1);
    EXPECT_EQ(r.commandId, VIDEO_FORMAT);
    EXPECT_EQ(r.sessionId, waiting);
    EXPECT_EQ(r.status, -1);
    EXPECT_FALSE(r.HasPayload());
    if (GetParam().destroyTheWaitingSession)
        f.server->MmrDestroyProxy(other);
    f.server->MmrDestroyProxy(keep);
    EXPECT_EQ(g_proxyCount, 0);
    EXPECT_FALSE(f.server->ChannelOpen());
}

INSTANTIATE_TEST_SUITE_P(Sessions, UnlimitedWaitTest,
                         ::testing::Values(UnlimitedWait{"TheWaitingOne", true},
                                           UnlimitedWait{"AnotherOne", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Filters' callbacks that break the contract on the reader thread.
MmrNetworkServerImpl* g_callbackServer = nullptr;
std::atomic<int32_t> g_reRegistered{-1};
std::atomic<int32_t> g_waitedFromReader{1};

int32_t ReRegisteringCallback(int32_t eventId, const uint8_t* payload, int32_t length,
                              int32_t sessionId) {
    RecordingCallback(eventId, payload, length, sessionId);
    g_callbackServer->MmrDestroyProxy(sessionId);  // the last session: the channel closes
    int32_t sid = -1;
    MmrProxyReply reply;
    if (g_callbackServer->MmrInitializeProxy(&sid, &reply) == 0)
        g_reRegistered.store(sid);
    return 0;
}

int32_t WaitingCallback(int32_t eventId, const uint8_t* payload, int32_t length,
                        int32_t sessionId) {
    const MmrCommand volume(SET_VOLUME, sessionId, std::vector<uint8_t>(4));
    MmrResult r;
    g_waitedFromReader.store(g_callbackServer->SendCmd(&volume, &r, kMmrCommandWait));
    RecordingCallback(eventId, payload, length, sessionId);
    return 0;
}

TEST(ReaderCallback, RegisteringAnewFromItGivesAChannelThatWorks) {
    ServerFixture f;
    int32_t sid = -1;
    ASSERT_EQ(f.Register(&sid), 0);
    g_callbackServer = f.server.get();
    g_reRegistered.store(-1);
    f.server->SetEventCallback(&ReRegisteringCallback, sid);
    f.Pair()->PeerWrite(MmrEncodeResultMessage(CLIENT_END_OF_STREAM, sid, 0));
    ASSERT_TRUE(WaitUntil([&] { return g_reRegistered.load() >= 0; }, 3000));
    EXPECT_EQ(f.provider->OpenCount(), 2);
    const int32_t next = g_reRegistered.load();
    // The old reader has ended without touching the new channel: an unlimited wait on it
    // gets its answer.
    MustEndWithin(3000, "an unlimited wait on the new channel", [&] {
        const MmrCommand format(VIDEO_FORMAT, next, std::vector<uint8_t>(68));
        MmrResult r;
        EXPECT_EQ(f.server->SendCmd(&format, &r, kMmrWaitInfinite), 0);
        EXPECT_EQ(r.commandId, VIDEO_FORMAT);
    });
    EXPECT_TRUE(f.server->ReaderRunning());
    EXPECT_EQ(f.server->MmrDestroyProxy(next), 0);
    EXPECT_FALSE(f.server->ChannelOpen());
    g_callbackServer = nullptr;
}

TEST(ReaderCallback, CommandThatWaitsFromItIsRefusedAtOnce) {
    ServerFixture f;  // the real 8 s wait: a refusal must not sit through it
    int32_t sid = -1;
    ASSERT_EQ(f.Register(&sid), 0);
    g_callbackServer = f.server.get();
    g_waitedFromReader.store(1);
    f.server->SetEventCallback(&WaitingCallback, sid);
    f.Pair()->PeerWrite(MmrEncodeResultMessage(CLIENT_END_OF_STREAM, sid, 0));
    ASSERT_TRUE(WaitForCalls(1, 2000));
    EXPECT_EQ(g_waitedFromReader.load(), -1);
    EXPECT_TRUE(f.server->SessionActive(sid));
    EXPECT_EQ(f.client->Count(SET_VOLUME), 0);
    f.server->SetEventCallback(&RecordingCallback, sid);
    g_callbackServer = nullptr;
}

}  // namespace
}  // namespace mmr::test

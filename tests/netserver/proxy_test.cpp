// Registration of sessions on one instance: ids, the channel's generations, refusals.
#include <gtest/gtest.h>

#include "tests/netserver/fake_client.h"

namespace mmr::test {
namespace {

// Drives registration and destruction against a scripted client and checks ids, process-wide
// counters and the channel's lifetime together. The first registration opens the channel, later
// ones share it, and the destroy of the last session closes it and sets the next id back to 0.
// Each test builds its own ServerFixture and swaps the client's policy in mid-test to refuse,
// misanswer, stay silent or drop the channel. The parameterized tests run one scenario in two
// variants, so their expectations branch on the parameter.
TEST(Proxy, SessionsShareOneChannelAndTheLastClosesItAndResetsIds) {
    ServerFixture f;
    int32_t s0 = -1, s1 = -1;
    MmrProxyReply reply;
    ASSERT_EQ(f.Register(&s0, &reply), 0);
    EXPECT_EQ(reply.TransportNumber(), 7);
    ASSERT_EQ(f.Register(&s1), 0);
    EXPECT_EQ(s0, 0);
    EXPECT_EQ(s1, 1);
    EXPECT_EQ(f.provider->OpenCount(), 1);
    auto first = f.Pair();

    // INITIALIZE_PROXY carries the module's product version, four 16-bit parts.
    auto seen = f.client->Seen();
    ASSERT_EQ(seen[0].header.commandId, INITIALIZE_PROXY);
    ASSERT_EQ(seen[0].payload.size(), 16u);

    EXPECT_EQ(f.server->MmrDestroyProxy(s0), 0);
    EXPECT_TRUE(f.server->ChannelOpen());
    EXPECT_EQ(f.server->MmrDestroyProxy(s1), 0);
    EXPECT_FALSE(f.server->ChannelOpen());
    EXPECT_TRUE(first->ServerClosed());
    // The client records commands on its own thread, so the second DESTROY_PROXY may show up a
    // little after MmrDestroyProxy has returned.
    EXPECT_TRUE(f.client->WaitFor(DESTROY_PROXY, 2));
    EXPECT_EQ(g_proxyCount, 0);
    EXPECT_EQ(g_nextSessionId, 0);

    int32_t again = -1;
    ASSERT_EQ(f.Register(&again), 0);
    EXPECT_EQ(again, 0);
    EXPECT_EQ(f.provider->OpenCount(), 2);
}

// The client refuses a registration; its owner destroys it before the next registration
// (the calling order) or only after it.
struct Refused {
    const char* name;
    bool destroyedFirst;
};

class RefusedTest : public ::testing::TestWithParam<Refused> {};

// The ids run as follows: keep gets 0 and the refused session 1. If the owner destroys the refused
// one first, the next registration gets 1 again; otherwise 1 is still taken and the next gets 2.
TEST_P(RefusedTest, IdIsHandedOutAgainOnlyOnceItsOwnerGaveItUp) {
    ServerFixture f;
    int32_t keep = -1;
    ASSERT_EQ(f.Register(&keep), 0);  // keeps the channel open
    // Status 1 refuses, yet the answer still carries a full reply, and its transport number 3 has
    // to reach the caller along with the -1.
    f.client->SetPolicy([](const SeenCommand& c) -> std::vector<std::vector<uint8_t>> {
        const MmrProxyReply reply = MmrProxyReply::WithTransportNumber(3);
        return {MmrEncodeResultMessage(c.header.commandId, c.header.sessionId, 1, reply.bytes)};
    });
    int32_t refused = -1;
    MmrProxyReply reply;
    EXPECT_EQ(f.Register(&refused, &reply), -1);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(reply.TransportNumber(), 3);
    f.client->SetPolicy(AcceptAll);
    if (GetParam().destroyedFirst) {
        EXPECT_EQ(f.server->MmrDestroyProxy(refused), 0);
    }
    int32_t next = -1;
    EXPECT_EQ(f.Register(&next), 0);
    // A live session never shares its id (and slot) with another.
    EXPECT_EQ(next, GetParam().destroyedFirst ? refused : refused + 1);
    // The late destroy names id 1 while the new session runs under 2; the checks after it make
    // sure that the new session was not hit.
    if (!GetParam().destroyedFirst) {
        EXPECT_EQ(f.server->MmrDestroyProxy(refused), 0);
    }
    EXPECT_TRUE(f.server->SessionActive(next));
    // Counts keep and next. The refused registration no longer counts, whichever order was taken.
    EXPECT_EQ(g_proxyCount, 2);
    f.server->MmrDestroyProxy(next);
    f.server->MmrDestroyProxy(keep);
    EXPECT_EQ(g_proxyCount, 0);
}

// The generator turns the name field into the test's suffix, where googletest accepts no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Owner, RefusedTest,
                         ::testing::Values(Refused{"DestroysItFirst", true},
                                           Refused{"DestroysItLater", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// An answer is matched by its command id, so a status of 0 under RUN does not complete
// INITIALIZE_PROXY. The next id is back at 0 afterwards because no session remains.
TEST(Proxy, AnswerForAnotherCommandFailsRegistration) {
    ServerFixture f;
    f.client->SetPolicy([](const SeenCommand& c) -> std::vector<std::vector<uint8_t>> {
        return {MmrEncodeResultMessage(RUN, c.header.sessionId, 0)};
    });
    // RUN's answer is discarded, the real one never comes: the wait times out.
    f.server->SetWaitScale(0.005);
    int32_t sid = -1;
    EXPECT_EQ(f.Register(&sid), -1);
    EXPECT_EQ(g_nextSessionId, 0);
}

TEST(Proxy, ChannelThatDoesNotOpenFailsRegistration) {
    ServerFixture f;
    // Has to come before the first Register, which is the call that opens the channel.
    f.provider->FailOpen(true);
    int32_t sid = -1;
    EXPECT_EQ(f.Register(&sid), -1);
    // The id is written even though the registration failed, which gives the filter something to
    // pass to its destroy.
    EXPECT_EQ(sid, 0);
    EXPECT_EQ(g_proxyCount, 0);
    // The filter's destroy after the failure is harmless.
    EXPECT_EQ(f.server->MmrDestroyProxy(sid), 0);
}

TEST(Proxy, InstanceValueIsStoredAndClearedWithTheChannel) {
    ServerFixture f;
    int32_t sid = -1;
    ASSERT_EQ(f.Register(&sid), 0);
    EXPECT_EQ(f.server->SetInstanceValue(42), 0);
    EXPECT_EQ(f.server->InstanceValue(), 42);
    EXPECT_EQ(f.server->ReservedOperation(1, 2), 0);
    // This is the only session, so its destroy closes the channel, and the stored 42 reads as 0
    // again.
    f.server->MmrDestroyProxy(sid);
    EXPECT_EQ(f.server->InstanceValue(), 0);
}

// Sessions broken by the client, then destroyed by their filters: the next registration of
// the process opens a fresh channel.
struct BrokenSessions {
    const char* name;
    bool dropChannel;  // the client drops the channel in the middle of a command
};

class BrokenSessionsTest : public ::testing::TestWithParam<BrokenSessions> {};

// In both variants s0 loses its session through SET_VOLUME: either the channel goes away during
// the command or the wait runs out, here after 80 ms because of the scale 0.01. Destroying both
// sessions then has to bring the count to 0 and close the channel, or the next registration could
// not start over with id 0.
TEST_P(BrokenSessionsTest, NextRegistrationOpensAFreshChannel) {
    ServerFixture f(0.01);
    int32_t s0 = -1, s1 = -1;
    ASSERT_EQ(f.Register(&s0), 0);
    ASSERT_EQ(f.Register(&s1), 0);
    const bool drop = GetParam().dropChannel;
    // Fetched before the failure and captured by value, so the policy holds its own reference to
    // the channel it is going to drop.
    auto pair = f.Pair();
    f.client->SetPolicy([pair, drop](const SeenCommand& c) -> std::vector<std::vector<uint8_t>> {
        if (c.header.commandId == SET_VOLUME) {
            if (drop)
                pair->PeerClose();
            return {};
        }
        return AcceptAll(c);
    });
    const MmrCommand volume(SET_VOLUME, s0, std::vector<uint8_t>(4));
    MmrResult r;
    EXPECT_LT(f.server->SendCmd(&volume, &r, kMmrCommandWait), 0);
    EXPECT_FALSE(f.server->SessionActive(s0));
    // A dropped channel takes s1 down too, which its next command shows. For the time-out nothing
    // is asserted about s1.
    if (drop) {
        const MmrCommand run(RUN, s1, std::vector<uint8_t>(8));
        EXPECT_EQ(f.server->SendCmd(&run, &r, kMmrCommandWait), -1);
        EXPECT_FALSE(f.server->SessionActive(s1));
    }
    f.server->MmrDestroyProxy(s0);
    f.server->MmrDestroyProxy(s1);
    EXPECT_EQ(g_proxyCount, 0);
    EXPECT_FALSE(f.server->ChannelOpen());

    // The old policy would leave a SET_VOLUME unanswered and keeps the first channel's pair alive;
    // replacing it gives the new session a client that answers everything.
    f.client->SetPolicy(AcceptAll);
    int32_t again = -1;
    ASSERT_EQ(f.Register(&again), 0);
    EXPECT_EQ(again, 0);
    // Two opens in all: one for s0 and s1 together, one for the new session.
    EXPECT_EQ(f.provider->OpenCount(), 2);
    const MmrCommand run(RUN, again, std::vector<uint8_t>(8));
    EXPECT_EQ(f.server->SendCmd(&run, &r, kMmrCommandWait), 0);
    f.server->MmrDestroyProxy(again);
}

INSTANTIATE_TEST_SUITE_P(Client, BrokenSessionsTest,
                         ::testing::Values(BrokenSessions{"DropsTheChannel", true},
                                           BrokenSessions{"LetsACommandTimeOut", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mmr::test

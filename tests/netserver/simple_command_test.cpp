// SendSimpleCommand, the filters' command without payload: what it sends and returns.
#include <gtest/gtest.h>

#include "netserver/simple_command.h"
#include "tests/netserver/fake_client.h"

namespace mmr::test {
namespace {

// Runs SendSimpleCommand against a scripted client and checks two things for each case: the
// HRESULT it returns and how many records it wrote. A nonzero status or a time-out becomes E_FAIL.
// A call that does not wait, one on a failed link and one without a server all return 0, the last
// two without sending.
constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005u);

struct SimpleCase {
    const char* name;
    int32_t answerStatus;  // the client's status; 0x7FFF: no answer
    uint32_t timeout;
    bool linkFailed;
    HRESULT expected;
    int writes;  // records written by the call
};

class SimpleCommandTest : public ::testing::TestWithParam<SimpleCase> {};

TEST_P(SimpleCommandTest, SendsASixteenByteRecordAndJudgesTheStatus) {
    const SimpleCase& c = GetParam();
    ServerFixture f;
    int32_t sid = -1;
    ASSERT_EQ(f.Register(&sid), 0);
    // Set only after Register, so that the registration still has its full wait.
    f.server->SetWaitScale(0.01);  // a time-out after 80 ms
    f.client->SetPolicy([&](const SeenCommand& s) -> std::vector<std::vector<uint8_t>> {
        // Commands other than PAUSE are answered normally, so the case's status affects nothing
        // else.
        if (s.header.commandId != PAUSE)
            return AcceptAll(s);
        if (c.answerStatus == 0x7FFF)
            return {};
        return {MmrEncodeResultMessage(PAUSE, s.header.sessionId, c.answerStatus)};
    });
    // Taken after the registration, so the difference covers only this call.
    const int before = f.Pair()->ServerWrites();
    EXPECT_EQ(SendSimpleCommand(f.server.get(), sid, c.linkFailed, PAUSE, c.timeout), c.expected);
    // A time-out also writes its DESTROY_PROXY.
    EXPECT_EQ(f.Pair()->ServerWrites() - before, c.writes);
    if (c.writes > 0) {
        // A call without wait can return before the client thread has read the record.
        ASSERT_TRUE(f.client->WaitFor(PAUSE, 1));
        // Index 0 is the registration's INITIALIZE_PROXY.
        const SeenCommand pause = f.client->Seen()[1];
        EXPECT_EQ(pause.header.payloadLength, 0);
        EXPECT_TRUE(pause.payload.empty());
        EXPECT_EQ(pause.header.sessionId, sid);
    }
}

// "NoWait" has the same status 3 as "Refused" but expects 0, because nobody waits for that answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimpleCommandTest,
    ::testing::Values(SimpleCase{"Accepted", 0, kMmrCommandWait, false, 0, 1},
                      SimpleCase{"Refused", 3, kMmrCommandWait, false, kEFail, 1},
                      SimpleCase{"NoWait", 3, kMmrNoWait, false, 0, 1},
                      SimpleCase{"TimedOut", 0x7FFF, kMmrCommandWait, false, kEFail, 2},
                      SimpleCase{"LinkFailed", 0, kMmrCommandWait, true, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimpleCommand, NoServerSendsNothing) {
    EXPECT_EQ(SendSimpleCommand(nullptr, 0, false, STOP, kMmrNoWait), 0);
}

}  // namespace
}  // namespace mmr::test

// The whole link against the reference thin client: host channel, real TCP AV connection,
// the client's end-of-stream message back to the session's callback.
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

#include "client/client.h"
#include "netserver/network_server.h"
#include "netserver/process_state.h"
#include "netserver/simple_command.h"
#include "tests/netserver/fake_client.h"
#include "tests/support/temp_dir.h"

namespace mmr::test {
namespace {

// Runs one session from creation to destruction against a real thin client in the same process:
// the client is started on a temporary channel directory, the server connects to it, then
// commands, one audio sample and an end of stream go out. The client's reply arrives through the
// recording callback, and its statistics are read once the session is gone.
TEST(ClientLink, SessionWithTheReferenceClient) {
    TempDir tmp("mmr-net-link");
    ASSERT_FALSE(tmp.path().empty());
    const char* dir = tmp.path().c_str();
    setenv("MMR_CHANNEL_DIR", dir, 1);
    setenv("MMR_REGISTRY", "/nonexistent/mmr-netserver-test.reg", 1);
    MmrResetProcessStateForTesting();
    ClearRecordedCalls();

    client::ClientConfig config;
    config.channel_dir = dir;
    config.transport = 5;
    // A refusal is not a failed exchange: SendCmd still returns 0 below, and the refusal shows
    // only in the result's status.
    config.commands[SET_BALANCE].refuse = true;
    config.commands[SET_BALANCE].status = 2;
    client::Client thin(config);
    std::string error;
    ASSERT_TRUE(thin.Start(&error)) << error;

    // Starting at 99 makes the later check for 0 prove that the call wrote the result.
    int32_t sid = -1, result = 99;
    MmrProxyReply reply;
    MmrNetworkServer* server = MmrCreateNetworkServerInterface(&sid, &result, &reply);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(reply.TransportNumber(), 5);
    ASSERT_EQ(server->MmrConnectSocket(sid), 0);
    server->SetEventCallback(&RecordingCallback, sid);

    EXPECT_EQ(SendSimpleCommand(server, sid, false, PAUSE, kMmrCommandWait), 0);
    // Little-endian 0x2710, that is 10000.
    uint8_t balance[4] = {0x10, 0x27, 0, 0};
    const MmrCommand cmd(SET_BALANCE, sid, balance);
    MmrResult r;
    EXPECT_EQ(server->SendCmd(&cmd, &r, kMmrCommandWait), 0);
    EXPECT_NE(r.status, 0);

    std::vector<uint8_t> frame(20000, 0x11);
    MmrAvPacket sample;
    sample.header = {AUDIO_SAMPLE, 1, 1, 0, 0, 100000, static_cast<int32_t>(frame.size())};
    // The packet only points at the bytes, so frame has to outlive the send.
    sample.payload = frame.data();
    EXPECT_EQ(server->SendAVData(&sample, sid), 0);
    const MmrAvPacket eos{MmrAvHeader::Control(END_OF_STREAM), nullptr};
    EXPECT_EQ(server->SendAVData(&eos, sid), 0);
    EXPECT_TRUE(
        thin.WaitUntil([](const client::ClientStats& s) { return s.Packets(END_OF_STREAM) == 1; },
                       std::chrono::seconds(5)));
    // The client answers the end of the stream with message 16 for this session.
    ASSERT_TRUE(WaitForCalls(1));
    EXPECT_EQ(RecordedCalls()[0].eventId, CLIENT_END_OF_STREAM);
    EXPECT_EQ(RecordedCalls()[0].sessionId, sid);

    EXPECT_EQ(MmrDestroyNetworkServerInterface(sid), 0);
    EXPECT_EQ(g_networkServer, nullptr);
    // The client handles the destroy in its own time, so the counters are read only after it
    // reports no live session.
    EXPECT_TRUE(thin.WaitUntil([](const client::ClientStats& s) { return s.sessions_live == 0; },
                               std::chrono::seconds(5)));
    const client::ClientStats stats = thin.Stats();
    EXPECT_EQ(stats.Packets(AUDIO_SAMPLE), 1u);
    EXPECT_EQ(stats.Commands(DESTROY_PROXY), 1u);
    EXPECT_EQ(thin.FatalError(), "");
    thin.Stop();
    unsetenv("MMR_CHANNEL_DIR");
}

}  // namespace
}  // namespace mmr::test

// The AV side: following CONNECT_SOCKET (local addresses only), reading packets, message 16
// after END_OF_STREAM, and --once ending after the last session.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/client/client_fixture.h"

namespace mmr::client::testing {
namespace {

using std::chrono::milliseconds;

MmrAvHeader Sample(int32_t type, int64_t start, int32_t length) {
    MmrAvHeader h;
    h.packetType = type;
    h.timesValid = 1;
    h.syncPoint = 1;
    h.startTime = start;
    h.stopTime = start + 400000;
    h.payloadLength = length;
    return h;
}

TEST_F(ClientTest, ReadsAvPacketsAndAnswersEndOfStreamWithMessage16) {
    ClientConfig config;
    config.once = true;
    StartClient(config);
    auto ch = Connect();
    FakeAvListener av;
    ASSERT_GT(av.port(), 0);

    ASSERT_TRUE(ch->Exchange(INITIALIZE_PROXY, 3, std::vector<uint8_t>(16, 0)));
    auto conn = ch->Exchange(CONNECT_SOCKET, 3, ConnectSocketPayload("127.0.0.1", av.port()));
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->header.status, 0);
    UniqueFd data = av.Accept();
    ASSERT_TRUE(data.Valid());

    // A payload larger than the client's read buffer, to cross chunk boundaries.
    std::vector<uint8_t> big(200000, 0xAB);
    std::vector<uint8_t> small(100, 0x11);
    ASSERT_TRUE(SendAv(data.Get(), Sample(AUDIO_SAMPLE, 0, 100), small));
    ASSERT_TRUE(SendAv(data.Get(), Sample(VIDEO_SAMPLE, 0, 200000), big));
    ASSERT_TRUE(SendAv(data.Get(), Sample(VIDEO_SAMPLE, 400000, 0)));
    ASSERT_TRUE(SendAv(data.Get(), MmrAvHeader::Control(VIDEO_END_FLUSH)));
    ASSERT_TRUE(SendAv(data.Get(), MmrAvHeader::Control(END_OF_STREAM)));

    auto eos = ch->Read();
    ASSERT_TRUE(eos);
    EXPECT_EQ(eos->header.commandId, CLIENT_END_OF_STREAM);
    EXPECT_EQ(eos->header.sessionId, 3);
    EXPECT_EQ(eos->header.status, 0);

    ClientStats s = client_->Stats();
    EXPECT_EQ(s.Packets(AUDIO_SAMPLE), 1u);
    EXPECT_EQ(s.Packets(VIDEO_SAMPLE), 2u);
    EXPECT_EQ(s.Packets(VIDEO_END_FLUSH), 1u);
    EXPECT_EQ(s.Packets(END_OF_STREAM), 1u);
    EXPECT_EQ(s.frames, 2u);
    EXPECT_EQ(s.av_bytes, 5 * kMmrAvHeaderSize + 200100);
    EXPECT_EQ(
        LogLinesWith({"\"rec\":\"av\"", "\"name\":\"VIDEO_SAMPLE\"", "\"times_valid\":1",
                      "\"sync_point\":1", "\"start\":400000", "\"stop\":800000", "\"length\":0"})
            .size(),
        1u);
    EXPECT_EQ(LogLinesWith({"\"rec\":\"message\"", "\"name\":\"CLIENT_END_OF_STREAM\""}).size(),
              1u);

    // --once: not done while the session lives; done once it is destroyed and its AV
    // connection has closed.
    EXPECT_FALSE(client_->WaitDone(milliseconds(100)));
    ASSERT_TRUE(ch->Exchange(DESTROY_PROXY, 3));
    data.Reset();
    EXPECT_TRUE(client_->WaitDone(milliseconds(kWaitMs)));
    EXPECT_TRUE(client_->FatalError().empty());
}

TEST_F(ClientTest, ConnectsOnlyToAddressesOfThisMachine) {
    StartClient();
    auto ch = Connect();
    struct Case {
        const char* address;
        int32_t port;
        const char* reason;
    } cases[] = {
        {"192.0.2.1", 9427, "not an address of this machine"},
        {"8.8.8.8", 9427, "not an address of this machine"},
        {"localhost", 9427, "not dotted-decimal"},
        {"127.1", 9427, "not dotted-decimal"},
        {"127.0.0.1", 0, "not a TCP port"},
        {"127.0.0.1", 70000, "not a TCP port"},
    };
    for (const Case& c : cases) {
        auto m = ch->Exchange(CONNECT_SOCKET, 0, ConnectSocketPayload(c.address, c.port));
        ASSERT_TRUE(m) << c.address;
        EXPECT_NE(m->header.status, 0) << c.address;
        EXPECT_EQ(LogLinesWith({"\"outcome\":\"refused\"", c.address, c.reason,
                                "\"port\":" + std::to_string(c.port)})
                      .size(),
                  1u)
            << c.address;
    }
    ClientStats s = client_->Stats();
    EXPECT_EQ(s.av_refused, std::size(cases));
    EXPECT_EQ(s.av_connections, 0u);
    ASSERT_FALSE(Notices().empty());
    EXPECT_NE(Notices()[0].find("refusing AV connection"), std::string::npos);
}

TEST_F(ClientTest, NoAvConnectAnswersButNeverConnects) {
    ClientConfig config;
    config.av_connect = false;
    StartClient(config);
    auto ch = Connect();
    FakeAvListener av;
    auto m = ch->Exchange(CONNECT_SOCKET, 0, ConnectSocketPayload("127.0.0.1", av.port()));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header.status, 0);
    EXPECT_FALSE(av.Accept(300).Valid());
    EXPECT_EQ(LogLinesWith({"\"outcome\":\"skipped\""}).size(), 1u);
}

TEST_F(ClientTest, OnceEndsWhenTheChannelClosesWithItsSessions) {
    ClientConfig config;
    config.once = true;
    StartClient(config);
    {
        auto ch = Connect();
        ASSERT_TRUE(ch->Exchange(INITIALIZE_PROXY, 0, std::vector<uint8_t>(16, 0)));
        ASSERT_TRUE(ch->Exchange(INITIALIZE_PROXY, 1, std::vector<uint8_t>(16, 0)));
        ASSERT_TRUE(ch->Exchange(DESTROY_PROXY, 0));
        EXPECT_FALSE(client_->WaitDone(milliseconds(100)));
    }
    EXPECT_TRUE(client_->WaitDone(milliseconds(kWaitMs)));
    EXPECT_EQ(client_->Stats().sessions_seen, 2u);
}

}  // namespace
}  // namespace mmr::client::testing

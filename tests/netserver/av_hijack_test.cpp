// Another local user floods the announced AV port during plays with the reference client:
// the flood gets nothing, and the client gets every packet of every play.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <gtest/gtest.h>

#include "client/client.h"
#include "netserver/network_server.h"
#include "netserver/process_state.h"
#include "netserver/socket/socket.h"
#include "platform/os/registry.h"
#include "platform/os/trace_config.h"
#include "tests/support/free_port.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace mmr::test {
namespace {

constexpr const char* kPortKey = "software\\tavi\\multimedia support\\port";

void ConfigurePort(int port) {
    os::RegKey key = 0;
    ASSERT_EQ(os::GetRegistry().CreateKey(os::RegRoot::LocalMachine, kPortKey, &key), os::kRegOk);
    const DWORD v = static_cast<DWORD>(port);
    const BYTE data[4] = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), 0, 0};
    os::GetRegistry().SetValue(key, "portnumber", os::kRegDword, data, 4);
    os::GetRegistry().CloseKey(key);
}

TEST(AvHijack, AnotherUsersFloodGetsNothingAndTheClientGetsEveryPacket) {
    uid_t other = 0;
    std::string why;
    if (!OtherUser(&other, &why))
        GTEST_SKIP() << why;
    TempDir dir("mmr-av-hijack");
    ASSERT_FALSE(dir.path().empty());
    const std::string chan = dir.File("chan");
    ASSERT_EQ(mkdir(chan.c_str(), 0700), 0);
    setenv("MMR_CHANNEL_DIR", chan.c_str(), 1);
    setenv("MMR_REGISTRY", dir.File("registry.reg").c_str(), 1);
    const int port = FreePort();
    ASSERT_NE(port, 0);
    ConfigurePort(port);
    const std::string trace = dir.File("trace.txt");
    ASSERT_TRUE(os::ConfigureTrace(trace.c_str()));

    client::ClientConfig config;
    config.channel_dir = chan;
    client::Client thin(config);
    ASSERT_TRUE(thin.Start(&why)) << why;

    // The address the server announces is the host's; the flood aims there.
    std::string host;
    ASSERT_TRUE(MmrHostIpv4Address(&host));
    OtherUserProcess flood({MMR_AV_FLOOD, host, std::to_string(port), "8"});
    ASSERT_TRUE(flood.Started());
    std::string line;
    ASSERT_TRUE(flood.ReadLine(&line, 10000));
    ASSERT_EQ(line, "ready");

    constexpr int kPlays = 10;
    constexpr int kPackets = 400;
    std::vector<uint8_t> frame(50000);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<uint8_t>(i * 7);
    uint64_t expectedBytes = 0;
    for (int play = 0; play < kPlays; ++play) {
        MmrResetProcessStateForTesting();
        int32_t sid = -1, result = -1;
        MmrProxyReply reply;
        MmrNetworkServer* server = MmrCreateNetworkServerInterface(&sid, &result, &reply);
        ASSERT_NE(server, nullptr) << "play " << play;
        ASSERT_EQ(server->MmrConnectSocket(sid), 0) << "play " << play;
        for (int i = 0; i < kPackets; ++i) {
            MmrAvPacket sample;
            sample.header = {VIDEO_SAMPLE,
                             1,
                             1,
                             0,
                             i * 400000LL,
                             (i + 1) * 400000LL,
                             static_cast<int32_t>(frame.size())};
            sample.payload = frame.data();
            ASSERT_EQ(server->SendAVData(&sample, sid), 0) << "play " << play << " packet " << i;
        }
        const MmrAvPacket eos{MmrAvHeader::Control(END_OF_STREAM), nullptr};
        ASSERT_EQ(server->SendAVData(&eos, sid), 0) << "play " << play;
        expectedBytes += kPackets * (36 + frame.size()) + 36;
        const uint64_t plays = static_cast<uint64_t>(play) + 1;
        EXPECT_TRUE(thin.WaitUntil(
            [&](const client::ClientStats& s) { return s.Packets(END_OF_STREAM) == plays; },
            std::chrono::seconds(10)))
            << "play " << play;
        EXPECT_EQ(MmrDestroyNetworkServerInterface(sid), 0);
    }
    const client::ClientStats stats = thin.Stats();
    EXPECT_EQ(stats.Packets(VIDEO_SAMPLE), static_cast<uint64_t>(kPlays * kPackets));
    EXPECT_EQ(stats.Packets(END_OF_STREAM), static_cast<uint64_t>(kPlays));
    EXPECT_EQ(stats.av_bytes, expectedBytes);
    EXPECT_EQ(stats.av_connections, static_cast<uint32_t>(kPlays));
    thin.Stop();

    ASSERT_EQ(flood.Finish(10000), 0);
    ASSERT_TRUE(flood.ReadLine(&line, 5000));
    unsigned long long connections = 0, bytes = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "connections %llu bytes %llu", &connections, &bytes), 2)
        << line;
    EXPECT_GT(connections, 0u) << "the flood never reached the AV port";
    EXPECT_EQ(bytes, 0u) << "another user received AV data";
    std::printf("flood: %llu connections to the AV port during %d plays\n", connections, kPlays);
    // Each refusal is traced with the stranger's address and whose it is.
    os::ConfigureTrace(nullptr);
    std::ifstream in(trace);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Refused the AV connection from " + host + ":"), std::string::npos);
    EXPECT_NE(text.find("it belongs to uid " + std::to_string(other)), std::string::npos);
    unsetenv("MMR_CHANNEL_DIR");
    unsetenv("MMR_REGISTRY");
}

}  // namespace
}  // namespace mmr::test

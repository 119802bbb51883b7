// The host's command channel: a Unix-domain socket in the session's channel directory.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>

#include "netserver/channel/host/unix_channel.h"
#include "netserver/process_state.h"
#include "netserver/server_impl.h"
#include "tests/support/temp_dir.h"

namespace mmr {
namespace {

class HostChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_tmp.path().empty());
        m_dir = m_tmp.path();
        setenv("MMR_CHANNEL_DIR", m_dir.c_str(), 1);
        MmrResetProcessStateForTesting();
    }
    void TearDown() override {
        if (m_listen >= 0)
            close(m_listen);
        MmrResetProcessStateForTesting();
        std::filesystem::remove_all(m_dir);
    }
    // The client's endpoint, as the thin client makes it.
    void Listen() {
        m_listen = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = m_dir + "/MMRVDX";
        std::strcpy(addr.sun_path, path.c_str());
        ASSERT_EQ(bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(m_listen, 1), 0);
    }
    static bool ReadAll(int fd, uint8_t* out, size_t n) {
        size_t got = 0;
        while (got < n) {
            const ssize_t r = read(fd, out + got, n - got);
            if (r <= 0)
                return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }

    mmr::test::TempDir m_tmp{"mmr-netserver"};
    std::string m_dir;
    int m_listen = -1;
};

// The client answers only INITIALIZE_PROXY and leaves its loop when a header read fails, which
// happens once the server has closed its end. The join below would therefore hang if
// MmrDestroyProxy left the channel open.
TEST_F(HostChannelTest, RecordsTravelRawBothWaysAndCloseEndsTheReader) {
    Listen();
    std::vector<int32_t> seen;
    std::thread client([&] {
        const int fd = accept(m_listen, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        uint8_t header[16];
        while (ReadAll(fd, header, sizeof header)) {
            const MmrCommandHeader h = MmrDecodeCommandHeader(header);
            std::vector<uint8_t> payload(static_cast<size_t>(h.payloadLength));
            ASSERT_TRUE(ReadAll(fd, payload.data(), payload.size()));
            seen.push_back(h.commandId);
            if (h.commandId == INITIALIZE_PROXY) {
                const auto m = MmrEncodeResultMessage(h.commandId, h.sessionId, 0,
                                                      MmrProxyReply::WithTransportNumber(4).bytes);
                ASSERT_EQ(write(fd, m.data(), m.size()), static_cast<ssize_t>(m.size()));
            }
        }
        close(fd);  // the server closed its end
    });
    MmrNetworkServerImpl server;  // the platform's channel provider
    int32_t sid = -1;
    MmrProxyReply reply;
    ASSERT_EQ(server.MmrInitializeProxy(&sid, &reply), 0);
    EXPECT_EQ(reply.TransportNumber(), 4);
    EXPECT_TRUE(server.ReaderRunning());
    EXPECT_EQ(server.MmrDestroyProxy(sid), 0);  // closes the channel and joins the reader
    EXPECT_FALSE(server.ReaderRunning());
    client.join();
    EXPECT_EQ(seen, (std::vector<int32_t>{INITIALIZE_PROXY, DESTROY_PROXY}));
}

TEST_F(HostChannelTest, ClientThatStopsReadingFailsTheWriteInsteadOfHoldingTheLock) {
    Listen();
    std::atomic<int> clientFd{-1};
    std::thread client([&] {
        const int fd = accept(m_listen, nullptr, nullptr);
        uint8_t header[16];
        ASSERT_TRUE(ReadAll(fd, header, sizeof header));  // INITIALIZE_PROXY, no payload left
        std::vector<uint8_t> rest(
            static_cast<size_t>(MmrDecodeCommandHeader(header).payloadLength));
        ASSERT_TRUE(ReadAll(fd, rest.data(), rest.size()));
        // The session id sits at offset 8 of the command header and has to come back in the
        // answer.
        const auto m = MmrEncodeResultMessage(INITIALIZE_PROXY, MmrGetLeI32(header + 8), 0);
        ASSERT_EQ(write(fd, m.data(), m.size()), static_cast<ssize_t>(m.size()));
        clientFd.store(fd);  // from now on it reads nothing
    });
    MmrServerOptions options;
    options.waitScale = 0.01;  // the 8 s write stall becomes 80 ms
    MmrNetworkServerImpl server(options);
    int32_t sid = -1;
    MmrProxyReply reply;
    ASSERT_EQ(server.MmrInitializeProxy(&sid, &reply), 0);
    client.join();

    // Records without waits, until the socket's buffers are full and a write stalls.
    std::atomic<int32_t> outcome{1};
    // An outcome of 1 means no failure so far, -1 that SendCmd failed. At most 4096 records of 64
    // KiB, 256 MiB in all, are sent, which is meant to exceed by far what the socket buffers hold.
    std::thread sender([&] {
        const MmrCommand big(VIDEO_FORMAT, sid, std::vector<uint8_t>(64 * 1024));
        MmrResult r;
        for (int i = 0; i < 4096 && outcome.load() == 1; ++i) {
            if (server.SendCmd(&big, &r, kMmrNoWait) != 0)
                outcome.store(-1);
        }
    });
    // Polls for up to 5 s (500 times 10 ms), ample for a stall limit of 80 ms.
    const bool ended = [&] {
        for (int i = 0; i < 500 && outcome.load() == 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return outcome.load() == -1;
    }();
    if (!ended)
        shutdown(clientFd.load(), SHUT_RDWR);  // let the stuck sender out before failing
    // The join comes before the ASSERT: returning from the test with a joinable std::thread would
    // terminate the process.
    sender.join();
    close(clientFd.load());
    ASSERT_TRUE(ended);
    EXPECT_FALSE(server.SessionActive(sid));
}

TEST_F(HostChannelTest, DirectoryOthersMayWriteIsRefused) {
    Listen();
    // mkdtemp made the directory with mode 0700. The endpoint is already listening, so the refusal
    // is due to the mode and not to a missing socket.
    chmod(m_dir.c_str(), 0777);
    std::string error;
    EXPECT_EQ(MmrOpenUnixChannel(m_dir, kMmrChannelName, &error), nullptr);
    EXPECT_NE(error.find("writable"), std::string::npos) << error;

    MmrNetworkServerImpl server;
    int32_t sid = -1;
    MmrProxyReply reply;
    EXPECT_EQ(server.MmrInitializeProxy(&sid, &reply), -1);
}

// Listen is not called, so the directory exists without a socket in it; the error text has to name
// the endpoint.
TEST_F(HostChannelTest, MissingEndpointIsAClearError) {
    std::string error;
    EXPECT_EQ(MmrOpenUnixChannel(m_dir, kMmrChannelName, &error), nullptr);
    EXPECT_NE(error.find("MMRVDX"), std::string::npos) << error;
}

}  // namespace
}  // namespace mmr

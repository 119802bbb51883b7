// The WTS channel for real under wine: the test shim's channel is a loopback TCP connection
// to a peer this test plays, so the channel's overlapped reads, its stop and its writes run
// against the platform's own ReadFile, CancelIoEx and sockets.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netserver/channel/channel.h"
#include "netserver/process_state.h"
#include "netserver/records.h"
#include "netserver/server_impl.h"

namespace mmr {
namespace {

using namespace std::chrono_literals;

// The client end: a listener the shim connects to, then the accepted connection.
class Peer {
public:
    Peer() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        m_listening = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listening, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(m_listening, 16);
        int len = sizeof addr;
        getsockname(m_listening, reinterpret_cast<sockaddr*>(&addr), &len);
        const std::string endpoint = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        SetEnvironmentVariableA("MMR_CHANNEL_TCP", endpoint.c_str());
    }
    ~Peer() {
        Drop();
        closesocket(m_listening);
        SetEnvironmentVariableA("MMR_CHANNEL_TCP", nullptr);
        WSACleanup();
    }

    // Takes the connection the channel's open made.
    void Accept() {
        Drop();
        m_conn = accept(m_listening, nullptr, nullptr);
        ASSERT_NE(m_conn, INVALID_SOCKET);
    }
    void Send(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(send(m_conn, reinterpret_cast<const char*>(bytes.data()),
                       static_cast<int>(bytes.size()), 0),
                  static_cast<int>(bytes.size()));
    }
    std::vector<uint8_t> Receive(size_t n) {
        std::vector<uint8_t> out(n);
        size_t got = 0;
        while (got < n) {
            const int r = recv(m_conn, reinterpret_cast<char*>(out.data() + got),
                               static_cast<int>(n - got), 0);
            if (r <= 0)
                break;
            got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    }
    void Drop() {
        if (m_conn != INVALID_SOCKET)
            closesocket(m_conn);
        m_conn = INVALID_SOCKET;
    }

private:
    SOCKET m_listening = INVALID_SOCKET;
    SOCKET m_conn = INVALID_SOCKET;
};

class WtsChannelTest : public ::testing::Test {
protected:
    void SetUp() override { Reopen(); }
    // The client's end goes first, so that closing the channel finds its end at once.
    void TearDown() override {
        peer.Drop();
        channel.reset();
    }

    void Reopen() {
        peer.Drop();
        channel.reset();
        std::string session, error;
        ASSERT_TRUE(provider->CurrentSession(&session));
        channel = provider->Open(session, kMmrChannelName, &error);
        ASSERT_NE(channel, nullptr) << error;
        peer.Accept();
    }

    // Reads on another thread so that a read that never ends fails the test, not the run.
    std::future<MmrReadStatus> ReadAsync(std::vector<uint8_t>* buffer, size_t* got) {
        return std::async(std::launch::async, [this, buffer, got] {
            int error = 0;
            return channel->Read(buffer->data(), buffer->size(), got, &error);
        });
    }

    Peer peer;
    std::unique_ptr<MmrChannelProvider> provider = MmrCreatePlatformChannelProvider();
    std::unique_ptr<MmrChannel> channel;
};

std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 7 + 1);
    return v;
}

// The platform's reads return what has arrived; a message that comes in pieces is read whole.
TEST_F(WtsChannelTest, ReadContinuesShortReads) {
    const std::vector<std::vector<size_t>> splits = {{24}, {1, 23}, {5, 7, 12}, {23, 1}};
    for (const auto& split : splits) {
        const std::vector<uint8_t> message = Pattern(24);
        std::vector<uint8_t> buffer(24);
        size_t got = 0;
        auto read = ReadAsync(&buffer, &got);
        size_t at = 0;
        for (size_t piece : split) {
            std::this_thread::sleep_for(20ms);
            peer.Send(std::vector<uint8_t>(message.begin() + at, message.begin() + at + piece));
            at += piece;
        }
        ASSERT_EQ(read.wait_for(5s), std::future_status::ready) << "split of " << split.size();
        EXPECT_EQ(read.get(), MmrReadStatus::Ok);
        EXPECT_EQ(got, 24u);
        EXPECT_EQ(buffer, message);
    }
}

TEST_F(WtsChannelTest, ClientGoneEndsTheRead) {
    std::vector<uint8_t> buffer(24);
    size_t got = 0;
    // Part of a message, then the client goes: the part is handed over, short.
    peer.Send(Pattern(10));
    auto read = ReadAsync(&buffer, &got);
    std::this_thread::sleep_for(20ms);
    peer.Drop();
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(read.get(), MmrReadStatus::Ok);
    EXPECT_EQ(got, 10u);
    // Nothing at all: end of stream.
    auto again = ReadAsync(&buffer, &got);
    ASSERT_EQ(again.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(again.get(), MmrReadStatus::Eof);
    EXPECT_EQ(got, 0u);
}

TEST_F(WtsChannelTest, CloseEndsABlockedReadAndFailsLaterUse) {
    std::vector<uint8_t> buffer(24);
    size_t got = 0;
    auto read = ReadAsync(&buffer, &got);
    std::this_thread::sleep_for(50ms);
    channel->Close();
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(read.get(), MmrReadStatus::InvalidHandle);

    int error = 0;
    const uint8_t byte = 1;
    EXPECT_FALSE(channel->Write(&byte, 1, &error));
    EXPECT_EQ(channel->Read(buffer.data(), buffer.size(), &got, &error),
              MmrReadStatus::InvalidHandle);
    channel->Close();  // again: no effect
}

// A close that lands just before or just after the reader issues its read must end it all
// the same: the stop is an event the read waits on, not a cancel that may come too early.
TEST_F(WtsChannelTest, CloseRacingTheReadAlwaysEndsIt) {
    for (int round = 0; round < 40; ++round) {
        std::vector<uint8_t> buffer(24);
        size_t got = 0;
        auto read = ReadAsync(&buffer, &got);
        if (round % 2)
            std::this_thread::yield();
        channel->Close();
        ASSERT_EQ(read.wait_for(5s), std::future_status::ready) << "round " << round;
        EXPECT_EQ(read.get(), MmrReadStatus::InvalidHandle);
        Reopen();
    }
}

TEST_F(WtsChannelTest, WriteSendsTheWholeRecord) {
    const std::vector<uint8_t> record = Pattern(70000);
    auto received = std::async(std::launch::async, [&] { return peer.Receive(record.size()); });
    int error = 0;
    ASSERT_TRUE(channel->Write(record.data(), record.size(), &error)) << error;
    ASSERT_EQ(received.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(received.get(), record);
}

// What the terminal server says of the session's client decides: the same IPv4 or IPv6
// address (an IPv4-mapped one too) passes, another address does not, and a session whose
// client address cannot be had lets nobody in. The shim reports MMR_SHIM_CLIENT_ADDRESS.
TEST_F(WtsChannelTest, ClientPeerIsTheSessionsClientAddress) {
    struct Case {
        const char* reported;  // "none": the query fails
        const char* peer;
        int family;
        bool accepted;
    };
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7", AF_INET, true},
        {"192.0.2.7", "192.0.2.8", AF_INET, false},
        {"2001:db8::5", "2001:db8::5", AF_INET6, true},
        {"2001:db8::5", "2001:db8::6", AF_INET6, false},
        {"::ffff:192.0.2.7", "192.0.2.7", AF_INET, true},
        {"2001:db8::5", "192.0.2.7", AF_INET, false},
        {"none", "127.0.0.1", AF_INET, false},
    };
    for (const Case& c : cases) {
        SetEnvironmentVariableA("MMR_SHIM_CLIENT_ADDRESS", c.reported);
        MmrAvPeer peer;
        if (c.family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(peer.remote.bytes);
            in->sin_family = AF_INET;
            inet_pton(AF_INET, c.peer, &in->sin_addr);
            peer.remote.length = sizeof *in;
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(peer.remote.bytes);
            in6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, c.peer, &in6->sin6_addr);
            peer.remote.length = sizeof *in6;
        }
        std::string why;
        EXPECT_EQ(channel->IsClientPeer(peer, &why), c.accepted)
            << c.reported << " against " << c.peer << ": " << why;
        if (!c.accepted) {
            EXPECT_NE(why, "") << c.reported;
        }
    }
    SetEnvironmentVariableA("MMR_SHIM_CLIENT_ADDRESS", nullptr);
    MmrAvPeer tooShort;
    tooShort.remote.length = 4;
    std::string why;
    EXPECT_FALSE(channel->IsClientPeer(tooShort, &why));
}

// The server over the real channel: an answer in pieces registers the session, and the
// last destroy closes the channel while its reader waits, returning within its bound.
TEST(WtsServerTest, RegisterWithAPiecewiseAnswerThenDestroyWhileTheReaderWaits) {
    Peer peer;
    MmrResetProcessStateForTesting();
    MmrServerOptions options;
    options.channels = MmrCreatePlatformChannelProvider();
    auto server = std::make_unique<MmrNetworkServerImpl>(options);

    int32_t sessionId = -1;
    MmrProxyReply reply;
    auto registered = std::async(std::launch::async,
                                 [&] { return server->MmrInitializeProxy(&sessionId, &reply); });
    peer.Accept();
    const std::vector<uint8_t> command = peer.Receive(kMmrCommandHeaderSize + 16);
    ASSERT_EQ(command.size(), kMmrCommandHeaderSize + 16);
    const MmrProxyReply answer = MmrProxyReply::WithTransportNumber(3);
    const std::vector<uint8_t> message =
        MmrEncodeResultMessage(INITIALIZE_PROXY, 0, 0, answer.bytes);
    for (size_t at = 0; at < message.size(); at += 7) {
        peer.Send(std::vector<uint8_t>(message.begin() + at,
                                       message.begin() + std::min(at + 7, message.size())));
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(registered.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(registered.get(), 0);
    EXPECT_EQ(sessionId, 0);
    EXPECT_EQ(std::memcmp(reply.bytes, answer.bytes, sizeof reply.bytes), 0);
    EXPECT_TRUE(server->ReaderRunning());

    auto destroyed = std::async(std::launch::async, [&] { return server->MmrDestroyProxy(0); });
    ASSERT_EQ(destroyed.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(destroyed.get(), 0);
    EXPECT_FALSE(server->ChannelOpen());
    EXPECT_FALSE(server->ReaderRunning());
    server.reset();
    MmrResetProcessStateForTesting();
}

}  // namespace
}  // namespace mmr

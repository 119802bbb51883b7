// The reference client's loopback TCP channel listener, which the Windows build under wine
// reaches through the test wtsapi32.dll: options, and a command answered over it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client.h"
#include "client/options.h"
#include "netserver/records.h"
#include "tests/os/temp_dir.h"

namespace mmr::client {
namespace {

TEST(ClientChannelTcp, OptionTakesOnlyALoopbackAddressAndPort) {
    const struct {
        const char* endpoint;
        bool valid;
    } rows[] = {
        {"127.0.0.1:0", true},     {"127.1.2.3:65535", true},  {"127.0.0.1:9427", true},
        {"0.0.0.0:5000", false},   {"10.0.0.1:5000", false},   {"127.0.0.1", false},
        {"127.0.0.1:", false},     {"127.0.0.1:65536", false}, {"127.0.0.1:-1", false},
        {"localhost:5000", false}, {"127.0.0.1:50x", false},   {"127.0.0.1:1234567", false},
        {"[::1]:5000", false},
    };
    for (const auto& row : rows) {
        ClientConfig config;
        std::string error;
        const ParseOutcome outcome = ParseOptions({"--channel-tcp", row.endpoint}, &config, &error);
        EXPECT_EQ(outcome, row.valid ? ParseOutcome::kRun : ParseOutcome::kError) << row.endpoint;
        // A refused endpoint must not be left in the config either.
        EXPECT_EQ(config.channel_tcp, row.valid ? row.endpoint : "") << row.endpoint;
    }
}

// TCP may deliver a reply in pieces, so this loops until n bytes are in. False means that the peer
// closed or recv failed, possibly after part of the data was stored.
bool ReadExactly(int fd, uint8_t* data, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, data + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// The TCP listener works beside the Unix-domain one: a server on either gets its answers.
TEST(ClientChannelTcp, AnswersCommandsOverLoopbackTcp) {
    test::TempDir dir;
    ClientConfig config;
    config.channel_dir = dir.path();
    // Port 0 lets the system choose a free port; tcp_endpoint() gives the real one after Start.
    config.channel_tcp = "127.0.0.1:0";
    // An arbitrary number that the reply has to carry back, see the check on reply[12].
    config.transport = 5;
    std::vector<std::string> log;
    std::mutex logLock;
    Client client(config);
    // The sink is locked because lines may come from the client's own threads. The log and its
    // mutex are declared before the client, so they outlive it.
    client.SetLogSink([&](const std::string& line) {
        std::lock_guard<std::mutex> hold(logLock);
        log.push_back(line);
    });
    std::string error;
    ASSERT_TRUE(client.Start(&error)) << error;
    const std::string bound = client.tcp_endpoint();
    ASSERT_EQ(bound.rfind("127.0.0.1:", 0), 0u) << bound;
    const int port = std::stoi(bound.substr(bound.find(':') + 1));
    ASSERT_GT(port, 0);

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // As little-endian 32-bit words this reads 1, 0, 1, 0.
    const uint8_t version[16] = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    const MmrCommand command(INITIALIZE_PROXY, 0, version);
    ASSERT_EQ(::send(fd, command.Bytes().data(), command.Bytes().size(), 0),
              static_cast<ssize_t>(command.Bytes().size()));
    uint8_t header[kMmrResultHeaderSize];
    ASSERT_TRUE(ReadExactly(fd, header, sizeof header));
    const MmrResultHeader h = MmrDecodeResultHeader(header);
    EXPECT_EQ(h.commandId, INITIALIZE_PROXY);
    EXPECT_EQ(h.status, 0);
    // Must hold before the payload is read, because the reply buffer has exactly 16 bytes.
    ASSERT_EQ(h.payloadLength, 16);
    uint8_t reply[16];
    ASSERT_TRUE(ReadExactly(fd, reply, sizeof reply));
    // Byte 12 is the low byte of that little-endian word.
    EXPECT_EQ(reply[12], 5);  // the transport number, fourth word
    ::close(fd);
    client.Stop();

    std::lock_guard<std::mutex> hold(logLock);
    bool listening = false;
    // The closing quote is part of the search, so that port 4100 would not match a line about port
    // 41000.
    for (const std::string& line : log)
        listening |= line.find("\"tcp:" + bound + "\"") != std::string::npos;
    EXPECT_TRUE(listening) << "no listening event for tcp:" << bound;
}

}  // namespace
}  // namespace mmr::client

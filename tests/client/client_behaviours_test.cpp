// What a client maker can make the reference client do, as a real thin client would: stop
// reading while paused, freeze, answer END_OF_STREAM late; and a session id the server
// reuses on an open channel starts clean.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>

#include "client/jpeg_frame.h"
#include "tests/client/client_fixture.h"

namespace mmr::client::testing {
namespace {

using std::chrono::milliseconds;

MmrAvHeader Audio(int32_t length) {
    MmrAvHeader h;
    h.packetType = AUDIO_SAMPLE;
    h.payloadLength = length;
    return h;
}

// Sends 64 KiB audio packets without blocking until the socket takes no more, because the
// client does not read.
class Filler {
public:
    explicit Filler(int fd) : fd_(fd), packet_(kMmrAvHeaderSize + 65536, 0x33) {
        Audio(65536).Encode(packet_.data());
    }
    // true once the socket is full; false when the client kept reading past `limit` bytes.
    bool FillUntilFull(size_t limit) {
        for (size_t total = 0; total < limit;) {
            const ssize_t n = ::send(fd_, packet_.data() + at_, packet_.size() - at_,
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return true;
            if (n <= 0)
                return false;
            at_ += static_cast<size_t>(n);
            total += static_cast<size_t>(n);
            if (at_ == packet_.size()) {
                at_ = 0;
                ++packets_;
            }
        }
        return false;
    }
    // Sends the rest of the packet under way (blocking); the count of packets sent.
    uint64_t Finish() {
        if (at_ > 0 &&
            WriteAll(fd_, packet_.data() + at_, packet_.size() - at_, -1) == IoResult::kOk) {
            at_ = 0;
            ++packets_;
        }
        return packets_;
    }
    uint64_t whole() const { return packets_; }

private:
    const int fd_;
    std::vector<uint8_t> packet_;
    size_t at_ = 0;
    uint64_t packets_ = 0;
};

// A session with its AV connection made; the accepted socket in *data.
void Open(FakeChannel& ch, FakeAvListener& av, int32_t session, UniqueFd* data) {
    ASSERT_TRUE(ch.Exchange(INITIALIZE_PROXY, session, std::vector<uint8_t>(16, 0)));
    auto c = ch.Exchange(CONNECT_SOCKET, session, ConnectSocketPayload("127.0.0.1", av.port()));
    ASSERT_TRUE(c);
    ASSERT_EQ(c->header.status, 0);
    *data = av.Accept();
    ASSERT_TRUE(data->Valid());
}

TEST_F(ClientTest, PauseStopsReadingUntilRun) {
    ClientConfig config;
    config.pause_stops_reading = true;
    StartClient(config);
    auto ch = Connect();
    FakeAvListener av;
    UniqueFd data;
    Open(*ch, av, 1, &data);
    ASSERT_TRUE(ch->Exchange(PAUSE, 1));
    // The socket fills: the client reads nothing while paused.
    Filler filler(data.Get());
    ASSERT_TRUE(filler.FillUntilFull(256u << 20)) << "the paused client kept reading";
    // A read already waiting when PAUSE came takes one packet more.
    EXPECT_LE(client_->Stats().Packets(AUDIO_SAMPLE), 1u);
    EXPECT_GT(filler.whole(), 0u);
    ASSERT_TRUE(ch->Exchange(RUN, 1, std::vector<uint8_t>(8, 0)));
    const uint64_t sent = filler.Finish();
    EXPECT_TRUE(
        client_->WaitUntil([&](const ClientStats& s) { return s.Packets(AUDIO_SAMPLE) == sent; },
                           milliseconds(kWaitMs)));
}

TEST_F(ClientTest, FreezeStopsEveryReadForGood) {
    ClientConfig config;
    config.freeze_on = RUN;
    StartClient(config);
    auto ch = Connect();
    FakeAvListener av;
    UniqueFd data;
    Open(*ch, av, 1, &data);
    ASSERT_TRUE(ch->Exchange(RUN, 1, std::vector<uint8_t>(8, 0)));
    Filler filler(data.Get());
    EXPECT_TRUE(filler.FillUntilFull(256u << 20)) << "the frozen client read AV data";
    // The channel fills too: commands are no longer read.
    std::vector<uint8_t> stop = MmrCommand(STOP, 1).Bytes();
    bool full = false;
    for (size_t sent = 0; sent < (64u << 20) && !full;) {
        const ssize_t n = ::send(ch->fd(), stop.data(), stop.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        full = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (n > 0)
            sent += static_cast<size_t>(n);
        else if (!full)
            break;
    }
    EXPECT_TRUE(full) << "the frozen client kept reading its channel";
    client_.reset();  // a frozen client still stops
}

TEST_F(ClientTest, EndOfStreamIsAnsweredAfterTheChosenDelay) {
    for (int32_t delay : {0, 300}) {
        ClientConfig config;
        config.end_of_stream_delay_ms = delay;
        StartClient(config);
        auto ch = Connect();
        FakeAvListener av;
        UniqueFd data;
        Open(*ch, av, 5, &data);
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(SendAv(data.Get(), MmrAvHeader::Control(END_OF_STREAM)));
        auto m = ch->Read();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->header.commandId, CLIENT_END_OF_STREAM);
        EXPECT_GE(std::chrono::steady_clock::now() - sent, milliseconds(delay));
    }
}

TEST_F(ClientTest, AReusedSessionIdStartsClean) {
    StartClient();
    auto ch = Connect();
    FakeAvListener av;
    UniqueFd old;
    Open(*ch, av, 0, &old);
    // The old session's video is JPEG frames.
    auto f = ch->Exchange(VIDEO_FORMAT, 0, MediaTypePayload(kMmrJpegSubtype, 88));
    ASSERT_TRUE(f);
    ASSERT_EQ(f->header.status, 0);

    // A new player on the same channel takes id 0: its old AV connection is closed, and
    // its video is not taken for JPEG frames.
    UniqueFd fresh;
    Open(*ch, av, 0, &fresh);
    uint8_t b = 0;
    size_t got = 0;
    EXPECT_EQ(ReadFull(old.Get(), &b, 1, -1, &got, kWaitMs), IoResult::kEof);
    EXPECT_EQ(LogLinesWith({"\"event\":\"session_restarted\"", "\"session\":0"}).size(), 1u);
    MmrAvHeader v;
    v.packetType = VIDEO_SAMPLE;
    v.payloadLength = 10;
    ASSERT_TRUE(SendAv(fresh.Get(), v, std::vector<uint8_t>(10, 0x42)));
    ASSERT_TRUE(client_->WaitUntil([](const ClientStats& s) { return s.frames == 1; },
                                   milliseconds(kWaitMs)));
    const ClientStats s = client_->Stats();
    EXPECT_EQ(s.jpeg_errors, 0u);
    EXPECT_EQ(s.jpeg_decoded, 0u);
    EXPECT_EQ(s.sessions_seen, 2u);
    EXPECT_EQ(s.sessions_live, 1);
}

// A static channel outlives its players: --once does not wait for a close that never comes.
TEST_F(ClientTest, OnceEndsAfterTheLastSessionOnAChannelThatStaysOpen) {
    ClientConfig config;
    config.once = true;
    StartClient(config);
    auto ch = Connect();
    ASSERT_TRUE(ch->Exchange(INITIALIZE_PROXY, 0, std::vector<uint8_t>(16, 0)));
    ASSERT_TRUE(ch->Exchange(DESTROY_PROXY, 0));
    EXPECT_TRUE(client_->WaitDone(milliseconds(kWaitMs)));
    EXPECT_EQ(client_->Stats().channels_open, 1u);
}

TEST(ClientFrontEnd, StopFromItsOwnNoticeCallback) {
    for (int run = 0; run < 5; ++run) {
        TempDir dir;
        ClientConfig config;
        config.channel_dir = dir.path() + "/chan";
        std::atomic<int> stops{0};  // outlives the client
        auto client = std::make_unique<Client>(config);
        client->SetNoticeSink([&, c = client.get()](const std::string&) {
            c->Stop();
            ++stops;  // Stop returned
        });
        std::string error;
        ASSERT_TRUE(client->Start(&error)) << error;
        FakeChannel ch(client->endpoint());
        ASSERT_TRUE(ch.Valid());
        // A refused AV address makes a notice on the channel's own thread.
        ASSERT_TRUE(ch.Send(CONNECT_SOCKET, 0, ConnectSocketPayload("192.0.2.1", 9427)));
        EXPECT_TRUE(ch.ClosedByPeer()) << "run " << run;
        client.reset();  // joins what the Stop from inside could not
        EXPECT_EQ(stops.load(), 1) << "run " << run;
    }
}

TEST(ClientFrontEnd, ALogSinkThatLogsDoesNotDeadlock) {
    TempDir dir;
    ClientConfig config;
    config.channel_dir = dir.path() + "/chan";
    std::mutex mu;  // outlive the client, whose last lines come as it is destroyed
    std::vector<std::string> lines;
    Client client(config);
    client.SetLogSink([&](const std::string& line) {
        {
            std::lock_guard<std::mutex> lock(mu);
            lines.push_back(line);
        }
        if (line.find("\"event\":\"channel_open\"") != std::string::npos)
            client.LogSummary();  // a log line written from inside the sink
    });
    std::string error;
    ASSERT_TRUE(client.Start(&error)) << error;
    FakeChannel ch(client.endpoint());
    ASSERT_TRUE(ch.Valid());
    auto m = ch.Exchange(INITIALIZE_PROXY, 0, std::vector<uint8_t>(16, 0));
    ASSERT_TRUE(m);
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("\"rec\":\"summary\"") != std::string::npos;
                            }),
              1);
}

}  // namespace
}  // namespace mmr::client::testing

// mmr-rdp-bridge's core over socket pairs: raw and framed carrying, the hello, bad frames,
// the queue bound with the stall limit on an injected clock, and a client that goes away.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rdp/bridge/bridge.h"
#include "rdp/mux/mux_frame.h"
#include "tests/rdp/socket_port.h"

namespace mmr::rdp {
namespace {

using namespace std::chrono_literals;
using testing::PortControl;
using testing::SocketPort;

// Waits, bounded, for a condition.
template <class F>
bool Eventually(F&& f, std::chrono::milliseconds limit = 5000ms) {
    // The condition is tried before the clock is looked at, so it runs at least once even with a
    // limit of 0.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!f()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The limit applies to each wait for more bytes, not to the whole read. A stream socket may hand
// over any part of what was asked, hence the loop; an end or error before the last byte gives
// false.
bool ReadExact(int fd, uint8_t* data, size_t size, int ms = 5000) {
    size_t got = 0;
    while (got < size) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return false;
        const ssize_t n = recv(fd, data + got, size - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// poll may report room for less than the rest of the data, and a blocking send would then wait
// without limit; MSG_DONTWAIT sends what fits and the loop polls again. MSG_NOSIGNAL makes a
// closed peer a false result instead of a SIGPIPE that ends the test program.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 5000) <= 0)
            return false;
        const ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The peer closed: a read returns 0 (or a reset) within the limit.
bool SeesEnd(int fd, int ms = 5000) {
    // Data that comes before the end is read and thrown away, so a caller that still needs it must
    // read it first. The short polls let the loop look at its deadline even when nothing arrives.
    uint8_t b[4096];
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN))
            return true;
    }
    return false;
}

// Runs a real Bridge on a thread of its own while the test plays both of its neighbours: the thin
// client through control_->client_fd, and the servers through sockets connected to the bridge's
// endpoints. StartBridge comes first; after that a test either waits for the raw channel or calls
// SayHello for the framed one.
class BridgeTest : public ::testing::Test {
protected:
    // The waits are set short to keep the tests quick: 300 ms for a hello, 20 ms to reopen the
    // channel and 50 ms between keep-alives.
    void StartBridge(size_t queue_limit = 4u << 20,
                     std::chrono::milliseconds hello_window = 300ms) {
        char tmpl[] = "/tmp/mmr-bridge-test-XXXXXX";
        dir_ = mkdtemp(tmpl);
        BridgeConfig config;
        config.channel_dir = dir_ + "/chan";
        config.tcp_port = 0;
        config.queue_limit = queue_limit;
        config.hello_window = hello_window;
        config.reopen = 20ms;
        config.keepalive = 50ms;
        // The bridge's clock is the real one plus skew_ milliseconds, so a test can jump past a
        // long limit without sleeping through it.
        config.now = [this] { return BridgeClock::now() + skew_.load() * 1ms; };
        config.trace = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mu_);
            trace_.push_back(line);
        };
        bridge_ = std::make_unique<Bridge>(config, std::make_unique<SocketPort>(control_));
        std::string error;
        ASSERT_TRUE(bridge_->Listen(&error)) << error;
        // The thread starts after Listen has succeeded, so the endpoints already take connections
        // when StartBridge returns.
        thread_ = std::thread([this] { bridge_->Run(); });
    }
    // The bridge's thread is stopped and joined before anything else goes, because its callbacks
    // use this fixture's clock, lock and trace. With the bridge gone and the members cleared a
    // second call does nothing, which the test that calls it by hand relies on.
    void TearDown() override {
        if (bridge_) {
            bridge_->Stop();
            thread_.join();
            bridge_.reset();
        }
        for (int fd : fds_)
            close(fd);
        if (control_->client_fd.load() >= 0)
            close(control_->client_fd.load());
        if (!dir_.empty())
            std::system(("rm -rf " + dir_).c_str());
    }
    int Client() { return control_->client_fd.load(); }
    // Looks through all lines since the start, so a text once traced stays found. A test can use a
    // given text as a signal only for its first appearance.
    bool Traced(const std::string& text) {
        std::lock_guard<std::mutex> lock(mu_);
        for (const std::string& l : trace_)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    // A server connection to the Unix endpoint, as the module makes it.
    int Server() {
        // connect succeeds as soon as the listener has queued the connection, so even a server
        // that the bridge then refuses gets a good descriptor here and learns of the refusal when
        // the socket ends. TearDown closes what is in fds_.
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, bridge_->unix_endpoint().c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        fds_.push_back(fd);
        return fd;
    }
    void SayHello() {
        ASSERT_TRUE(Eventually([&] { return Client() >= 0; }));
        uint8_t hello[kHelloSize];
        EncodeHello(kHelloAsk, hello);
        ASSERT_TRUE(WriteAll(Client(), hello, kHelloSize));
        uint8_t answer[kHelloSize];
        ASSERT_TRUE(ReadExact(Client(), answer, kHelloSize));
        ASSERT_EQ(DecodeHello(answer), kHelloAnswer);
        // Waits until the bridge reports framed mode, so that a server connected next is given a
        // stream.
        ASSERT_TRUE(Eventually([&] { return bridge_->Figures().mux; }));
    }
    // The next frame the client gets other than a ping.
    bool NextFrame(FrameHeader* h, std::vector<uint8_t>* payload) {
        // The keep-alive puts pings between the other frames at any time, so they are skipped
        // here. Each payload is read to its full length, else the next header would be read from
        // the middle of it.
        for (;;) {
            uint8_t head[kFrameHeaderSize];
            if (!ReadExact(Client(), head, sizeof head))
                return false;
            *h = DecodeFrameHeader(head);
            payload->resize(h->length);
            if (h->length > 0 && !ReadExact(Client(), payload->data(), h->length))
                return false;
            if (h->type != static_cast<uint16_t>(FrameType::kPing))
                return true;
        }
    }
    // A length of -1 announces the payload's real size. Any other value goes into the header as it
    // is, which lets a test announce more than it sends here and write the remaining bytes itself.
    void SendFrame(uint32_t stream, uint16_t type, std::vector<uint8_t> payload, uint16_t flags = 0,
                   int64_t length = -1) {
        uint8_t head[kFrameHeaderSize];
        EncodeFrameHeader(
            {stream, type, flags,
             length < 0 ? static_cast<uint32_t>(payload.size()) : static_cast<uint32_t>(length)},
            head);
        ASSERT_TRUE(WriteAll(Client(), head, sizeof head));
        if (!payload.empty()) {
            ASSERT_TRUE(WriteAll(Client(), payload.data(), payload.size()));
        }
    }
    // Call it straight after each Server(): the open must be the next frame, and the stream number
    // it returns is then known to belong to that server.
    uint32_t ExpectOpen() {
        FrameHeader h;
        std::vector<uint8_t> p;
        EXPECT_TRUE(NextFrame(&h, &p));
        EXPECT_EQ(h.type, static_cast<uint16_t>(FrameType::kOpen));
        return h.stream;
    }

    // Shared with the port inside the bridge: the test reads the client's descriptor from it and
    // makes the client vanish or return through present.
    std::shared_ptr<PortControl> control_ = std::make_shared<PortControl>();
    // In milliseconds, and atomic because the test changes it while the bridge reads its clock.
    std::atomic<int64_t> skew_{0};
    std::unique_ptr<Bridge> bridge_;
    std::thread thread_;
    std::string dir_;
    std::vector<int> fds_;
    // Guards trace_, which the bridge's callback fills while the test searches it.
    std::mutex mu_;
    std::vector<std::string> trace_;
};

// The term i >> 9 shifts the pattern by one every 512 bytes, so lost or swapped blocks show. With
// seed 7, bytes 0 and 256 are both 7, but byte 512 is 8.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 131 + seed + (i >> 9));
    return v;
}

TEST_F(BridgeTest, RawCarriesOneConnectionByteForByteAndRefusesASecond) {
    StartBridge();
    ASSERT_TRUE(Eventually([&] { return Client() >= 0; }));
    // No hello is sent, so the channel turns raw once the hello window is over. The server
    // connects after that, when the mode is settled.
    ASSERT_TRUE(Eventually([&] {
        return bridge_->Figures().open && !bridge_->Figures().mux && Traced("raw channel");
    }));
    const int server = Server();
    const auto down = Pattern(1 << 20, 7), up = Pattern(300000, 9);
    // One MiB may be more than the socket buffers hold, so writing and reading must go on at the
    // same time; on a single thread the write could wait for a read that never starts.
    std::thread writer([&] { EXPECT_TRUE(WriteAll(server, down.data(), down.size())); });
    std::vector<uint8_t> got(down.size());
    ASSERT_TRUE(ReadExact(Client(), got.data(), got.size()));
    writer.join();
    EXPECT_EQ(got, down);
    ASSERT_TRUE(WriteAll(Client(), up.data(), up.size()));
    std::vector<uint8_t> back(up.size());
    ASSERT_TRUE(ReadExact(server, back.data(), back.size()));
    EXPECT_EQ(back, up);

    // Raw bytes carry no stream number, so a second server's data could not be told from the
    // first's.
    const int second = Server();
    EXPECT_TRUE(SeesEnd(second));
    EXPECT_TRUE(Traced("one server connection at a time"));
    // The first is untouched.
    const uint8_t more[3] = {1, 2, 3};
    ASSERT_TRUE(WriteAll(server, more, 3));
    uint8_t m[3];
    ASSERT_TRUE(ReadExact(Client(), m, 3));
}

TEST_F(BridgeTest, HelloSwitchesToFramedStreamsThatCarryTwoServersApart) {
    StartBridge();
    SayHello();
    const int a = Server();
    const uint32_t sa = ExpectOpen();
    const int b = Server();
    const uint32_t sb = ExpectOpen();
    ASSERT_NE(sa, sb);
    const auto pa = Pattern(100000, 1), pb = Pattern(70000, 2);
    ASSERT_TRUE(WriteAll(a, pa.data(), pa.size()));
    ASSERT_TRUE(WriteAll(b, pb.data(), pb.size()));
    std::vector<uint8_t> ga, gb;
    // Frames of the two streams may come in any mix, so each payload is collected by its stream
    // number. Whatever is not sa's lands in gb, where the comparison below would show a stray
    // stream.
    while (ga.size() < pa.size() || gb.size() < pb.size()) {
        FrameHeader h;
        std::vector<uint8_t> p;
        ASSERT_TRUE(NextFrame(&h, &p));
        ASSERT_EQ(h.type, static_cast<uint16_t>(FrameType::kData));
        ASSERT_LE(h.length, kMaxFramePayload);
        (h.stream == sa ? ga : gb).insert((h.stream == sa ? ga : gb).end(), p.begin(), p.end());
    }
    EXPECT_EQ(ga, pa);
    EXPECT_EQ(gb, pb);

    SendFrame(sb, static_cast<uint16_t>(FrameType::kData), {5, 6, 7});
    uint8_t r[3];
    ASSERT_TRUE(ReadExact(b, r, 3));
    EXPECT_EQ(r[2], 7);
    // The client closes one stream: only that server sees its channel end.
    SendFrame(sa, static_cast<uint16_t>(FrameType::kClose), {});
    EXPECT_TRUE(SeesEnd(a));
    // Stream sb must still carry data after sa has ended.
    SendFrame(sb, static_cast<uint16_t>(FrameType::kData), {8});
    ASSERT_TRUE(ReadExact(b, r, 1));
    // A server that closes is told to the client.
    close(b);
    // b was the last descriptor added. Left in the list, its number would be closed again in
    // TearDown, perhaps after it had been given to another file.
    fds_.pop_back();
    FrameHeader h;
    std::vector<uint8_t> p;
    // As this is the next frame apart from pings, it also shows that the client's own close of sa
    // was not answered with a close.
    ASSERT_TRUE(NextFrame(&h, &p));
    EXPECT_EQ(h.type, static_cast<uint16_t>(FrameType::kClose));
    EXPECT_EQ(h.stream, sb);
}

TEST_F(BridgeTest, BadFrameEndsOnlyItsStreamWithATraceLine) {
    struct Case {
        const char* name;
        uint16_t type;
        uint16_t flags;
        int64_t length;  // -1: the payload's
        std::vector<uint8_t> payload;
        bool on_victim;  // the frame names the victim stream, else a stream never opened
        const char* trace;
    };
    // Every case has a trace text of its own, so a line left by an earlier case cannot pass for a
    // later one. The ack case works in either byte order: the victim has been sent nothing, so any
    // count above 0 is too high.
    const std::vector<Case> cases = {
        {"too long", 2, 0, kMaxFramePayload + 1, {}, true, "frame too long"},
        {"unknown type", 9, 0, -1, {1, 2}, true, "unknown frame type"},
        {"flags", 2, 1, -1, {1}, true, "frame flags not 0"},
        {"ack past sent", 5, 0, -1, {0, 0, 0, 1}, true, "ack for more bytes than were sent"},
        {"never opened", 2, 0, -1, {1}, false, "data for a stream that is not open"},
    };
    StartBridge();
    SayHello();
    // The keeper stays open through all cases and proves after each bad frame that the channel is
    // still in step.
    const int keeper = Server();
    const uint32_t sk = ExpectOpen();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int victim = Server();
        const uint32_t sv = ExpectOpen();
        SendFrame(c.on_victim ? sv : 999999, c.type, c.payload, c.flags, c.length);
        // The header announced one byte more than the maximum. Those bytes have to follow, or the
        // bridge would take the next real frame for part of this one.
        if (c.length > static_cast<int64_t>(kMaxFramePayload)) {
            // The over-long frame's bytes are skipped as they come.
            const auto junk = Pattern(static_cast<size_t>(c.length), 3);
            ASSERT_TRUE(WriteAll(Client(), junk.data(), junk.size()));
        }
        ASSERT_TRUE(Eventually([&] { return Traced(c.trace); }));
        if (c.on_victim) {
            EXPECT_TRUE(SeesEnd(victim));
            FrameHeader h;
            std::vector<uint8_t> p;
            ASSERT_TRUE(NextFrame(&h, &p));
            EXPECT_EQ(h.type, static_cast<uint16_t>(FrameType::kClose));
            EXPECT_EQ(h.stream, sv);
        }
        // The other stream still carries both ways.
        SendFrame(sk, static_cast<uint16_t>(FrameType::kData), {42});
        uint8_t r;
        ASSERT_TRUE(ReadExact(keeper, &r, 1));
        EXPECT_EQ(r, 42);
        // The same byte goes back through the keeper, so its frame must be the next one the client
        // gets.
        ASSERT_TRUE(WriteAll(keeper, &r, 1));
        FrameHeader h;
        std::vector<uint8_t> p;
        ASSERT_TRUE(NextFrame(&h, &p));
        EXPECT_EQ(h.stream, sk);
        if (!c.on_victim) {
            close(victim);
            // The victim outlived its case because the bad frame named another stream. The test
            // closes it and takes it off the list, so TearDown does not close the number again.
            fds_.erase(std::find(fds_.begin(), fds_.end(), victim));
            // The close frame is read here, or the next round's ExpectOpen would find it in place
            // of the open.
            ASSERT_TRUE(NextFrame(&h, &p));  // its close
        }
    }
    // One bad frame for each case, 5 in all; the skipped bytes of the over-long frame add none.
    EXPECT_EQ(bridge_->Figures().bad_frames, cases.size());
}

TEST_F(BridgeTest, QueueTowardAClientThatTakesNothingIsBoundedAndStallsOut) {
    constexpr size_t kLimit = 256 * 1024;
    StartBridge(kLimit);
    SayHello();
    const int server = Server();
    const uint32_t s = ExpectOpen();
    // The client reads the channel but acknowledges nothing, as a core that stopped taking.
    std::atomic<size_t> payload{0};
    std::atomic<bool> stop{false};
    // Draining the channel keeps its socket from filling, so what stops the bridge is the count of
    // unacknowledged bytes. From here on this thread alone may read the client's end.
    std::thread reader([&] {
        while (!stop.load()) {
            FrameHeader h;
            std::vector<uint8_t> p;
            if (!NextFrame(&h, &p))
                break;
            if (h.type == static_cast<uint16_t>(FrameType::kData) && h.stream == s)
                payload += p.size();
        }
    });
    // Without blocking, a full socket shows as EAGAIN, which is the sign the loop below waits for.
    fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK);
    const auto block = Pattern(64 * 1024, 5);
    size_t written = 0;
    // Write until the server's own socket is full: the bridge stopped reading at its bound.
    ASSERT_TRUE(Eventually([&] {
        const ssize_t n = send(server, block.data(), block.size(), MSG_NOSIGNAL);
        if (n > 0)
            written += static_cast<size_t>(n);
        return n < 0 && errno == EAGAIN && payload.load() >= kLimit;
    }));
    // Exactly 262144 bytes came through, the size of four blocks. What was written beyond that
    // waits on the server's side of the bridge.
    EXPECT_EQ(payload.load(), kLimit);
    EXPECT_GT(written, kLimit);
    EXPECT_FALSE(Traced("stalled client"));
    // Jumps the bridge's clock ahead by just over 8 s, so the stall is noticed without a real
    // wait.
    skew_ += 8001;  // past the write-stall limit
    ASSERT_TRUE(Eventually([&] { return Traced("stalled client"); }));
    EXPECT_TRUE(SeesEnd(server));
    EXPECT_EQ(bridge_->Figures().stalled, 1u);
    stop = true;
    // The reader may be waiting inside NextFrame, where it does not see stop. The shutdown ends
    // its read, and the join must come before the locals it uses go out of scope.
    shutdown(Client(), SHUT_RDWR);
    reader.join();
}

TEST_F(BridgeTest, ClientGoneClosesEveryServerConnectionAndTheChannelOpensAgain) {
    // Both modes run in one test, so the fixture is taken down and cleared by hand between the
    // rounds; control_ is the same object in both.
    for (bool framed : {false, true}) {
        SCOPED_TRACE(framed ? "framed" : "raw");
        control_->present = true;
        StartBridge();
        if (framed) {
            SayHello();
        } else {
            ASSERT_TRUE(Eventually([&] { return Traced("raw channel"); }));
        }
        const int server = Server();
        if (framed)
            ExpectOpen();
        control_->present = false;  // the keep-alive finds out
        EXPECT_TRUE(SeesEnd(server, 3000));
        ASSERT_TRUE(Eventually([&] { return bridge_->Figures().client_gone == 1; }));
        // No client: a new server connection is refused at once, so the player plays locally.
        EXPECT_TRUE(SeesEnd(Server()));
        control_->present = true;
        // Two opens: the one at the start and the one after the client came back.
        ASSERT_TRUE(Eventually([&] { return bridge_->Figures().opens == 2; }));
        TearDown();
        bridge_.reset();
        fds_.clear();
        // The old descriptor is closed. Left here, its number would make SayHello in the next
        // round believe that a client is already connected.
        control_->client_fd = -1;
        dir_.clear();
        // Without this, lines of the first round would answer Traced in the second.
        trace_.clear();
    }
}

TEST_F(BridgeTest, LateHelloMakesAnIdleRawChannelFramedAndAFirstHelloStartsStreamsOver) {
    StartBridge();
    // Waits out the hello window, so the hello that follows really finds a raw channel.
    ASSERT_TRUE(Eventually([&] { return Traced("no hello from the client: raw channel"); }));
    SayHello();  // late: the bridge heard no hello in its window, and carries no server
    const int first = Server();
    ExpectOpen();
    // A keep-alive hello on the framed channel is dropped; the stream goes on.
    uint8_t again[kHelloSize];
    // The third argument marks the hello as a keep-alive one.
    EncodeHello(kHelloAsk, again, true);
    ASSERT_TRUE(WriteAll(Client(), again, kHelloSize));
    const uint8_t b = 9;
    ASSERT_TRUE(WriteAll(first, &b, 1));
    FrameHeader h;
    std::vector<uint8_t> p;
    // Data as the very next frame shows that the keep-alive hello brought neither an answer nor a
    // restart; an answer would have been read here as a frame header.
    ASSERT_TRUE(NextFrame(&h, &p));
    EXPECT_EQ(h.type, static_cast<uint16_t>(FrameType::kData));
    // A first hello again: the add-in has started over, and so does every stream.
    uint8_t hello[kHelloSize];
    EncodeHello(kHelloAsk, hello);
    ASSERT_TRUE(WriteAll(Client(), hello, kHelloSize));
    EXPECT_TRUE(SeesEnd(first));
    // The answer comes at a frame boundary, perhaps after a ping.
    for (;;) {
        // NextFrame is no help here, as a hello is not a frame. The first 4 bytes tell which of
        // the two it is, and the rest is then read to the size that belongs to it. Other frames
        // are skipped whole to stay on a boundary.
        uint8_t head[kHelloSize];
        ASSERT_TRUE(ReadExact(Client(), head, 4));
        if (StartsHello(head, 4)) {
            ASSERT_TRUE(ReadExact(Client(), head + 4, kHelloSize - 4));
            EXPECT_EQ(DecodeHello(head), kHelloAnswer);
            break;
        }
        ASSERT_TRUE(ReadExact(Client(), head + 4, kFrameHeaderSize - 4));
        std::vector<uint8_t> rest(DecodeFrameHeader(head).length);
        ASSERT_TRUE(rest.empty() || ReadExact(Client(), rest.data(), rest.size()));
    }
}

TEST_F(BridgeTest, LoopbackTcpEndpointCarriesAPlayerOfThisUser) {
    // The wtsapi32 shim's way in: admitted after the kernel's table names this uid as the
    // connection's owner (a player of another uid is refused the same way, by uid).
    StartBridge();
    SayHello();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The configuration asked for port 0, so the real port has to come from the bridge.
    a.sin_port = htons(static_cast<uint16_t>(bridge_->tcp_port()));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fds_.push_back(fd);
    const uint32_t s = ExpectOpen();
    const uint8_t b = 77;
    ASSERT_TRUE(WriteAll(fd, &b, 1));
    FrameHeader h;
    std::vector<uint8_t> p;
    ASSERT_TRUE(NextFrame(&h, &p));
    EXPECT_EQ(h.stream, s);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0], 77);
    EXPECT_EQ(bridge_->Figures().refused, 0u);
}

TEST(MuxFrame, HelloIsNoRecordAServerWouldAnswerAndFramesRoundTrip) {
    uint8_t hello[kHelloSize];
    EncodeHello(kHelloAsk, hello);
    EXPECT_EQ(DecodeHello(hello), kHelloAsk);
    // Read as a result header: an id outside 0..21 and no payload.
    int32_t id;
    std::memcpy(&id, hello, 4);
    EXPECT_TRUE(id < 0 || id > 21);
    // The OR of the four bytes is 0 only if each of them is 0, so the check holds in either byte
    // order.
    EXPECT_EQ(hello[16] | hello[17] | hello[18] | hello[19], 0);
    // One changed bit beyond the first four bytes must be enough for the hello to be turned down.
    hello[4] ^= 1;
    EXPECT_FALSE(DecodeHello(hello));

    std::vector<uint8_t> bytes;
    AppendFrame(&bytes, 7, FrameType::kData, Pattern(1000, 1));
    AppendFrame(&bytes, 8, FrameType::kClose);
    FrameReader reader;
    std::vector<std::pair<uint32_t, size_t>> seen;
    // Pieces of 5 bytes cut through headers and payloads alike, so the reader has to keep its
    // state between calls. The last piece may be shorter.
    for (size_t i = 0; i < bytes.size(); i += 5)
        reader.Feed(
            std::span<const uint8_t>(bytes.data() + i, std::min<size_t>(5, bytes.size() - i)),
            [&](const FrameHeader& h, std::span<const uint8_t> p) {
                seen.emplace_back(h.stream, p.size());
            });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(7u, size_t{1000}));
    // A frame without payload must be reported too, with size 0.
    EXPECT_EQ(seen[1], std::make_pair(8u, size_t{0}));
}

}  // namespace
}  // namespace mmr::rdp

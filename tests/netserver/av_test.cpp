// The AV data connection over real loopback TCP, with the command channel in memory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <gtest/gtest.h>

#include "platform/os/registry.h"
#include "tests/netserver/fake_client.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"

namespace mmr::test {
namespace {

// A TCP connection to the announced address and port, from `from` when given.
int ConnectTo(const MmrConnectSocketPayload& where, const char* from = nullptr) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (from != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(where.port));
    inet_pton(AF_INET, where.hostAddress.c_str(), &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads exactly n bytes within timeoutMs; false on end of stream or time-out.
bool ReadExact(int fd, uint8_t* out, size_t n, int timeoutMs = 5000) {
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return false;
        const ssize_t r = recv(fd, out + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Whether the server has closed the connection (end of stream or reset) within timeoutMs.
bool ClosedByServer(int fd, int timeoutMs = 5000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return false;
    uint8_t byte;
    return recv(fd, &byte, 1, 0) <= 0;
}

// The client's side of the AV connections: connects on each CONNECT_SOCKET and keeps the
// connections by session id.
class AvClient {
public:
    explicit AvClient(ServerFixture& f, const char* firstFrom = nullptr) : m_firstFrom(firstFrom) {
        f.client->SetPolicy([this](const SeenCommand& c) {
            if (c.header.commandId == CONNECT_SOCKET) {
                MmrConnectSocketPayload where;
                if (MmrConnectSocketPayload::Decode(c.payload, &where)) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_announced.push_back(where);
                    if (m_firstFrom != nullptr) {
                        m_refused = ConnectTo(where, m_firstFrom);
                        m_firstFrom = nullptr;
                    }
                    if (m_connect && m_skip.count(c.header.sessionId) == 0)
                        m_fds[c.header.sessionId] = ConnectTo(where);
                }
            }
            return AcceptAll(c);
        });
    }
    ~AvClient() {
        for (auto& [sid, fd] : m_fds)
            if (fd >= 0)
                close(fd);
        if (m_refused >= 0)
            close(m_refused);
    }
    int Fd(int32_t sid) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_fds.count(sid) ? m_fds[sid] : -1;
    }
    int Refused() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_refused;
    }
    std::vector<MmrConnectSocketPayload> Announced() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_announced;
    }
    void SetConnect(bool connect) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connect = connect;
    }
    // The client never connects for this session.
    void Skip(int32_t sid) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_skip.insert(sid);
    }

private:
    std::mutex m_mutex;
    const char* m_firstFrom;                           // guarded by m_mutex
    bool m_connect = true;                             // guarded by m_mutex
    std::set<int32_t> m_skip;                          // guarded by m_mutex
    std::map<int32_t, int> m_fds;                      // guarded by m_mutex
    int m_refused = -1;                                // guarded by m_mutex
    std::vector<MmrConnectSocketPayload> m_announced;  // guarded by m_mutex
};

constexpr const char* kPortKey = "software\\tavi\\multimedia support\\port";

class AvTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A registry store of this test; no port value unless a test sets one.
        ASSERT_FALSE(m_dir.path().empty());
        setenv("MMR_REGISTRY", m_dir.File("registry.reg").c_str(), 1);
        os::GetRegistry().DeleteKeyTree(os::RegRoot::LocalMachine, kPortKey);
    }
    void TearDown() override {
        os::GetRegistry().DeleteKeyTree(os::RegRoot::LocalMachine, kPortKey);
        unsetenv("MMR_REGISTRY");
    }

    TempDir m_dir{"mmr-netserver-av"};
};

// A port nobody listens on right now.

// Sets the AV port of the test's registry store.
void ConfigurePort(int port) {
    os::RegKey key = 0;
    ASSERT_EQ(os::GetRegistry().CreateKey(os::RegRoot::LocalMachine, kPortKey, &key), os::kRegOk);
    const DWORD v = static_cast<DWORD>(port);
    const BYTE data[4] = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), 0, 0};
    os::GetRegistry().SetValue(key, "portnumber", os::kRegDword, data, 4);
    os::GetRegistry().CloseKey(key);
}

// A video sample far larger than what the socket buffers take: its send blocks until the
// client reads.
struct BigPacket {
    explicit BigPacket(size_t size = 32 * 1024 * 1024) : bytes(size, 1) {
        packet.header.packetType = VIDEO_SAMPLE;
        packet.header.payloadLength = static_cast<int32_t>(bytes.size());
        packet.payload = bytes.data();
    }
    std::vector<uint8_t> bytes;
    MmrAvPacket packet;
};

// Reads and counts what arrives on fd until `stop`; the bytes are dropped.
void DrainUntil(int fd, std::atomic<bool>* stop) {
    std::vector<uint8_t> buf(1 << 16);
    while (!stop->load()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) > 0 && recv(fd, buf.data(), buf.size(), 0) <= 0)
            return;
    }
}

struct PortSetting {
    const char* name;
    DWORD type;      // 0: no value
    DWORD value;     // for kRegDword; the port itself when 1
    bool expectSet;  // the announced port is the configured one
};

class PortSettingTest : public AvTest, public ::testing::WithParamInterface<PortSetting> {};

TEST_P(PortSettingTest, ListensWhereTheRegistrySays) {
    const PortSetting& c = GetParam();
    const int port = FreePort();
    os::RegKey key = 0;
    ASSERT_EQ(os::GetRegistry().CreateKey(os::RegRoot::LocalMachine, kPortKey, &key), os::kRegOk);
    if (c.type == os::kRegDword) {
        const DWORD v = c.value == 1 ? static_cast<DWORD>(port) : c.value;
        const BYTE data[4] = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8),
                              static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 24)};
        os::GetRegistry().SetValue(key, "portnumber", os::kRegDword, data, 4);
    } else if (c.type == os::kRegSz) {
        const std::string text = std::to_string(port);
        os::GetRegistry().SetValue(key, "portnumber", os::kRegSz,
                                   reinterpret_cast<const BYTE*>(text.c_str()),
                                   static_cast<DWORD>(text.size() + 1));
    }
    os::GetRegistry().CloseKey(key);

    ServerFixture f;
    AvClient av(f);
    int32_t sid = -1;
    ASSERT_EQ(f.Register(&sid), 0);
    ASSERT_EQ(f.server->MmrConnectSocket(sid), 0);
    ASSERT_EQ(av.Announced().size(), 1u);
    if (c.expectSet)
        EXPECT_EQ(av.Announced()[0].port, port);
    else
        EXPECT_GE(av.Announced()[0].port, 9427);  // the default, or the next free one
    EXPECT_GE(av.Fd(sid), 0);
}

INSTANTIATE_TEST_SUITE_P(Registry, PortSettingTest,
                         ::testing::Values(PortSetting{"Configured", os::kRegDword, 1, true},
                                           PortSetting{"Zero", os::kRegDword, 0, false},
                                           PortSetting{"NotAPort", os::kRegDword, 70000, false},
                                           PortSetting{"NotADword", os::kRegSz, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AvTest, BusyDefaultPortMovesToTheNextAndIsAnnounced) {
    // A listener holds 9427 (the server's own sockets may rebind a port in TIME_WAIT, so a
    // merely bound blocker would not make it busy). If another program already listens on
    // 9427 the port is busy all the same.
    const int blocker = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(9427);
    if (bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        listen(blocker, 1);

    ServerFixture f;
    AvClient av(f);
    int32_t s0 = -1, s1 = -1;
    ASSERT_EQ(f.Register(&s0), 0);
    ASSERT_EQ(f.server->MmrConnectSocket(s0), 0);
    ASSERT_EQ(f.Register(&s1), 0);
    ASSERT_EQ(f.server->MmrConnectSocket(s1), 0);
    close(blocker);

    auto announced = av.Announced();
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_GE(announced[0].port, 9428);
    EXPECT_EQ(announced[0].port, g_avPort.load());
    // The second session reuses the listening socket, with its own accepted connection.
    EXPECT_EQ(announced[1].port, announced[0].port);
    ASSERT_GE(av.Fd(s0), 0);
    ASSERT_GE(av.Fd(s1), 0);

    const uint8_t sample[5] = {1, 2, 3, 4, 5};
    MmrAvPacket packet;
    packet.header.packetType = AUDIO_SAMPLE;
    packet.header.payloadLength = 5;
    packet.payload = sample;
    ASSERT_EQ(f.server->SendAVData(&packet, s1), 0);
    uint8_t got[41];
    ASSERT_TRUE(ReadExact(av.Fd(s1), got, sizeof got));
    EXPECT_EQ(MmrAvHeader::Decode(got).payloadLength, 5);
    EXPECT_EQ(std::vector<uint8_t>(got + 36, got + 41), std::vector<uint8_t>(sample, sample + 5));
    pollfd p{av.Fd(s0), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the other session's connection got the packet";
}

TEST_F(AvTest, PacketsGoOutWholeAndControlPacketsAreBareHeaders) {
    ServerFixture f;
    AvClient av(f);
    int32_t sid = -1;
    ASSERT_EQ(f.Register(&sid), 0);
    ASSERT_EQ(f.server->MmrConnectSocket(sid), 0);
    ASSERT_GE(av.Fd(sid), 0);
    // The accepted socket's send buffer was raised from the system's 16 KiB default.
    int size = 0;
    ASSERT_TRUE(MmrSocketGetSendBuffer(f.server->AvSocket(sid), &size));
    EXPECT_GE(size, 65536);

    for (int32_t type : {AUDIO_END_FLUSH, VIDEO_END_FLUSH, END_OF_STREAM}) {
        const MmrAvPacket packet{MmrAvHeader::Control(type), nullptr};
        ASSERT_EQ(f.server->SendAVData(&packet, sid), 0);
        uint8_t got[36];
        ASSERT_TRUE(ReadExact(av.Fd(sid), got, sizeof got));
        std::vector<uint8_t> expected(36, 0);
        expected[0] = static_cast<uint8_t>(type);
        EXPECT_EQ(std::vector<uint8_t>(got, got + 36), expected);
    }

    std::vector<uint8_t> big(300000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7);
    MmrAvPacket packet;
    packet.header = {VIDEO_SAMPLE, 1, 1, 0, 100, 200, static_cast<int32_t>(big.size())};
    packet.payload = big.data();
    std::vector<uint8_t> got(36 + big.size());
    std::thread reader([&] { EXPECT_TRUE(ReadExact(av.Fd(sid), got.data(), got.size())); });
    EXPECT_EQ(f.server->SendAVData(&packet, sid), 0);
    reader.join();
    const MmrAvHeader h = MmrAvHeader::Decode(got.data());
    EXPECT_EQ(h.startTime, 100);
    EXPECT_EQ(h.stopTime, 200);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin() + 36));
}

TEST_F(AvTest, ConnectionFromAnotherAddressIsRefusedAndTheClientStillConnects) {
    ServerFixture f;
    // The session's client is 127.0.0.1; 127.0.0.2 stands for a foreign host.
    f.server.reset();
    MmrServerOptions options;
    options.channels = f.provider;
    options.peerCheck = [](const MmrPeerAddress& peer) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(peer.bytes);
        return in->sin_family == AF_INET && ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK;
    };
    f.server = std::make_unique<MmrNetworkServerImpl>(options);
    AvClient av(f, "127.0.0.2");
    int32_t sid = -1;
    ASSERT_EQ(f.Register(&sid), 0);
    ASSERT_EQ(f.server->MmrConnectSocket(sid), 0);
    ASSERT_GE(av.Refused(), 0);
    ASSERT_GE(av.Fd(sid), 0);

    EXPECT_TRUE(ClosedByServer(av.Refused()));
    const MmrAvPacket packet{MmrAvHeader::Control(END_OF_STREAM), nullptr};
    ASSERT_EQ(f.server->SendAVData(&packet, sid), 0);
    uint8_t got[36];
    EXPECT_TRUE(ReadExact(av.Fd(sid), got, sizeof got));
}

TEST_F(AvTest, ClientDroppingTheConnectionDuringALargePacketBreaksTheSession) {
    ServerFixture f;
    AvClient av(f);
    int32_t sid = -1;
    ASSERT_EQ(f.Register(&sid), 0);
    ASSERT_EQ(f.server->MmrConnectSocket(sid), 0);
    ASSERT_GE(av.Fd(sid), 0);

    std::vector<uint8_t> big(16 * 1024 * 1024, 0x5A);
    MmrAvPacket packet;
    packet.header.packetType = VIDEO_SAMPLE;
    packet.header.payloadLength = static_cast<int32_t>(big.size());
    packet.payload = big.data();
    std::thread dropper([&] {
        uint8_t head[36];
        ReadExact(av.Fd(sid), head, sizeof head);  // the packet has started
        close(av.Fd(sid));
    });
    EXPECT_EQ(f.server->SendAVData(&packet, sid), -1);
    dropper.join();
    EXPECT_FALSE(f.server->SessionActive(sid));
    EXPECT_TRUE(f.client->WaitFor(DESTROY_PROXY, 1));
    MmrResult r;
    const MmrCommand stop(STOP, sid);
    EXPECT_EQ(f.server->SendCmd(&stop, &r, kMmrNoWait), -1);
    // The event callback is not called for a failed AV send; the filter reacts to the -1.
    EXPECT_TRUE(RecordedCalls().empty());
}

TEST_F(AvTest, DestroyDoesNotWaitForAClientThatStoppedReading) {
    ServerFixture f;
    AvClient av(f);
    int32_t s0 = -1, s1 = -1;
    ASSERT_EQ(f.Register(&s0), 0);
    ASSERT_EQ(f.Register(&s1), 0);  // keeps the channel open after s0 goes
    ASSERT_EQ(f.server->MmrConnectSocket(s0), 0);
    ASSERT_GE(av.Fd(s0), 0);
    std::vector<uint8_t> big(32 * 1024 * 1024, 1);
    MmrAvPacket packet;
    packet.header.packetType = VIDEO_SAMPLE;
    packet.header.payloadLength = static_cast<int32_t>(big.size());
    packet.payload = big.data();
    std::atomic<int32_t> sent{1};
    std::thread streaming([&] { sent.store(f.server->SendAVData(&packet, s0)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the send is blocked
    EXPECT_EQ(f.server->MmrDestroyProxy(s0), 0);
    streaming.join();
    EXPECT_EQ(sent.load(), -1);
    EXPECT_EQ(g_proxyCount, 1);  // s0 was counted down exactly once
    // A waited command of the other session: the client has read everything before it.
    const MmrCommand run(RUN, s1, std::vector<uint8_t>(8));
    MmrResult r;
    EXPECT_EQ(f.server->SendCmd(&run, &r, kMmrCommandWait), 0);
    EXPECT_EQ(f.client->Count(DESTROY_PROXY), 1);
}

TEST_F(AvTest, ClientStuckOnOneSessionDoesNotHoldUpDestroyingAnother) {
    ServerFixture f;
    AvClient av(f);
    int32_t stuck = -1, other = -1, keep = -1;
    ASSERT_EQ(f.Register(&stuck), 0);
    ASSERT_EQ(f.Register(&other), 0);
    ASSERT_EQ(f.Register(&keep), 0);  // keeps the channel open
    ASSERT_EQ(f.server->MmrConnectSocket(stuck), 0);
    ASSERT_EQ(f.server->MmrConnectSocket(other), 0);
    ASSERT_GE(av.Fd(stuck), 0);
    ASSERT_GE(av.Fd(other), 0);
    // The client never reads the first session's connection: its send blocks.
    std::vector<uint8_t> big(32 * 1024 * 1024, 1);
    MmrAvPacket packet;
    packet.header.packetType = VIDEO_SAMPLE;
    packet.header.payloadLength = static_cast<int32_t>(big.size());
    packet.payload = big.data();
    std::thread streaming([&] { f.server->SendAVData(&packet, stuck); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::atomic<bool> destroyed{false};
    std::thread destroying([&] {
        f.server->MmrDestroyProxy(other);
        destroyed.store(true);
    });
    const bool inTime = WaitUntil([&] { return destroyed.load(); }, 2000);
    f.server->MmrDestroyProxy(stuck);  // lets the stuck send out, whatever happened
    destroying.join();
    streaming.join();
    EXPECT_TRUE(inTime) << "destroying one session waited for another session's send";
    EXPECT_TRUE(ClosedByServer(av.Fd(other)));
    EXPECT_EQ(f.server->AvSocket(other), kMmrNoSocket);
}

TEST_F(AvTest, ClientThatNeverConnectsLeavesTheSlotEmpty) {
    ServerFixture f;
    AvClient av(f);
    av.SetConnect(false);
    int32_t sid = -1;
    ASSERT_EQ(f.Register(&sid), 0);
    // The 30 s accept wait becomes 150 ms; CONNECT_SOCKET's own wait, 40 ms, is answered.
    f.server->SetWaitScale(0.005);
    EXPECT_EQ(f.server->MmrConnectSocket(sid), 0);
    const MmrAvPacket packet{MmrAvHeader::Control(END_OF_STREAM), nullptr};
    EXPECT_EQ(f.server->SendAVData(&packet, sid), -1);
    EXPECT_FALSE(f.server->SessionActive(sid));
    // Deleting the server ends the accept that still waits and closes its listening socket.
    const auto announced = av.Announced();
    ASSERT_EQ(announced.size(), 1u);
    f.server.reset();
    EXPECT_EQ(ConnectTo(announced[0]), -1);
}

// Session 0 stays alive while the ids come round to its slot again; the id that would
// share its slot is skipped, and the session that gets the next one leaves it untouched.
struct LiveSlot {
    const char* name;
    bool connect;  // session 0 has an AV connection (a renderer) or none (a URL source)
    bool broken;   // session 0 has been broken by a failed send, not yet destroyed
};

class IdWrapTest : public AvTest, public ::testing::WithParamInterface<LiveSlot> {};

TEST_P(IdWrapTest, SlotOfALiveSessionIsNotHandedOutAgain) {
    const LiveSlot& c = GetParam();
    ServerFixture f(0.01);
    AvClient av(f);
    int32_t first = -1;
    ASSERT_EQ(f.Register(&first), 0);
    if (c.connect) {
        ASSERT_EQ(f.server->MmrConnectSocket(first), 0);
        ASSERT_GE(av.Fd(first), 0);
    }
    if (c.broken) {
        // A send on the empty slot fails and breaks the session.
        const MmrAvPacket packet{MmrAvHeader::Control(END_OF_STREAM), nullptr};
        ASSERT_EQ(f.server->SendAVData(&packet, first), -1);
        ASSERT_FALSE(f.server->SessionActive(first));
    }
    for (int i = 1; i < kMmrSessionSlots; ++i) {
        int32_t sid = -1;
        ASSERT_EQ(f.Register(&sid), 0);
        ASSERT_EQ(sid, i);
        ASSERT_EQ(f.server->MmrDestroyProxy(sid), 0);
    }
    int32_t wrapped = -1;
    ASSERT_EQ(f.Register(&wrapped), 0);
    EXPECT_EQ(wrapped, 33) << "id 32 shares slot 0 with a live session";
    EXPECT_EQ(g_proxyCount, 2);
    EXPECT_EQ(f.server->MmrDestroyProxy(wrapped), 0);
    EXPECT_EQ(g_proxyCount, 1);
    EXPECT_EQ(f.server->SessionActive(first), !c.broken);
    if (c.connect) {
        EXPECT_NE(f.server->AvSocket(first), kMmrNoSocket);
    }
    EXPECT_TRUE(f.server->ChannelOpen());
    EXPECT_EQ(f.server->MmrDestroyProxy(first), 0);
    EXPECT_EQ(g_proxyCount, 0);
    EXPECT_FALSE(f.server->ChannelOpen());
}

INSTANTIATE_TEST_SUITE_P(Sessions, IdWrapTest,
                         ::testing::Values(LiveSlot{"WithConnection", true, false},
                                           LiveSlot{"WithoutConnection", false, false},
                                           LiveSlot{"BrokenWithoutConnection", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two sessions where the first client never connects (or only after its wait): the second
// session's connection lands in its own slot and nothing is left waiting on the first.
struct FirstNeverConnects {
    const char* name;
    bool lateClient;  // the first client connects after its session's wait has ended
};

class FirstNeverConnectsTest : public AvTest,
                               public ::testing::WithParamInterface<FirstNeverConnects> {};

TEST_P(FirstNeverConnectsTest, SecondSessionGetsItsOwnConnection) {
    ConfigurePort(FreePort());
    ServerFixture f(0.01);  // the 30 s accept wait becomes 300 ms
    AvClient av(f);
    int32_t first = -1, second = -1;
    ASSERT_EQ(f.Register(&first), 0);
    ASSERT_EQ(f.Register(&second), 0);
    av.Skip(first);
    const int threads = ThreadCount();
    ASSERT_EQ(f.server->MmrConnectSocket(first), 0);
    EXPECT_EQ(f.server->AvSocket(first), kMmrNoSocket);
    EXPECT_EQ(ThreadCount(), threads) << "a thread still waits for the first connection";
    int late = -1;
    if (GetParam().lateClient)
        late = ConnectTo(av.Announced()[0]);
    ASSERT_EQ(f.server->MmrConnectSocket(second), 0);
    EXPECT_EQ(f.server->AvSocket(first), kMmrNoSocket) << "the connection went to the first";
    ASSERT_NE(f.server->AvSocket(second), kMmrNoSocket);
    const MmrAvPacket packet{MmrAvHeader::Control(END_OF_STREAM), nullptr};
    ASSERT_EQ(f.server->SendAVData(&packet, second), 0);
    uint8_t got[36];
    EXPECT_TRUE(ReadExact(av.Fd(second), got, sizeof got));
    if (late >= 0) {
        EXPECT_TRUE(ClosedByServer(late));
        close(late);
    }
    MustEndWithin(3000, "destroying both sessions", [&] {
        f.server->MmrDestroyProxy(first);
        f.server->MmrDestroyProxy(second);
    });
    EXPECT_FALSE(f.server->ChannelOpen());
}

INSTANTIATE_TEST_SUITE_P(Sessions, FirstNeverConnectsTest,
                         ::testing::Values(FirstNeverConnects{"NotAtAll", false},
                                           FirstNeverConnects{"OnlyAfterItsWait", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AvTest, StuckReaderHoldsOnlyItsOwnSession) {
    ConfigurePort(FreePort());
    ServerFixture f(0.01);
    AvClient av(f);
    int32_t stuck = -1, healthy = -1, keep = -1;
    ASSERT_EQ(f.Register(&stuck), 0);
    ASSERT_EQ(f.Register(&healthy), 0);
    ASSERT_EQ(f.Register(&keep), 0);  // keeps the channel open
    ASSERT_EQ(f.server->MmrConnectSocket(stuck), 0);
    ASSERT_GE(av.Fd(stuck), 0);
    // The client never reads the first session's connection.
    BigPacket big;
    std::atomic<int32_t> sent{1};
    Background streaming([&] { sent.store(f.server->SendAVData(&big.packet, stuck)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    MustEndWithin(2000, "connecting beside a stuck send",
                  [&] { EXPECT_EQ(f.server->MmrConnectSocket(healthy), 0); });
    ASSERT_NE(f.server->AvSocket(healthy), kMmrNoSocket) << "the connection was not stored";
    const uint8_t sample[3] = {7, 8, 9};
    MmrAvPacket small;
    small.header.packetType = AUDIO_SAMPLE;
    small.header.payloadLength = 3;
    small.payload = sample;
    MustEndWithin(2000, "sending beside a stuck send",
                  [&] { EXPECT_EQ(f.server->SendAVData(&small, healthy), 0); });
    uint8_t got[39];
    ASSERT_TRUE(ReadExact(av.Fd(healthy), got, sizeof got));
    EXPECT_EQ(got[36], 7);
    MustEndWithin(2000, "destroying the healthy session",
                  [&] { f.server->MmrDestroyProxy(healthy); });
    // Back-pressure of a client that stopped reading holds its own session's sender only.
    EXPECT_FALSE(streaming.Done());
    EXPECT_TRUE(f.server->SessionActive(stuck));

    MustEndWithin(2000, "destroying the stuck session", [&] { f.server->MmrDestroyProxy(stuck); });
    streaming.MustEnd(2000, "the stuck send after its destroy");
    EXPECT_EQ(sent.load(), -1);
    EXPECT_EQ(g_proxyCount, 1);
    f.server->MmrDestroyProxy(keep);
}

// A send blocked because the client stopped reading: what ends it and what does not.
struct BlockedSend {
    enum Action { Destroy, Stop, Pause, StopWhileTheClientReads };
    const char* name;
    Action action;
    double scale;  // the 1 s grace of a blocked send, scaled
};

class BlockedSendTest : public AvTest, public ::testing::WithParamInterface<BlockedSend> {};

TEST_P(BlockedSendTest, EndsOnlyWhenItsOwnSessionStopsOrGoes) {
    const BlockedSend& c = GetParam();
    ConfigurePort(FreePort());
    ServerFixture f(c.scale);
    AvClient av(f);
    int32_t sid = -1, keep = -1;
    ASSERT_EQ(f.Register(&sid), 0);
    ASSERT_EQ(f.Register(&keep), 0);
    ASSERT_EQ(f.server->MmrConnectSocket(sid), 0);
    ASSERT_GE(av.Fd(sid), 0);
    BigPacket big(8 * 1024 * 1024);
    std::atomic<int32_t> sent{1};
    Background streaming([&] { sent.store(f.server->SendAVData(&big.packet, sid)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_FALSE(streaming.Done());

    std::atomic<bool> stopDrain{false};
    std::thread drain;
    int32_t ended = 99;
    switch (c.action) {
        case BlockedSend::Destroy:
            MustEndWithin(2000, "destroy", [&] { f.server->MmrDestroyProxy(sid); });
            break;
        case BlockedSend::Stop:
            MustEndWithin(2000, "ending the blocked send",
                          [&] { ended = f.server->MmrEndBlockedAVSend(sid); });
            EXPECT_EQ(ended, -1);
            break;
        case BlockedSend::Pause:
            // Four times the grace of a Stop, with nobody asking the send to end.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_FALSE(streaming.Done());
            drain = std::thread(DrainUntil, av.Fd(sid), &stopDrain);
            break;
        case BlockedSend::StopWhileTheClientReads:
            drain = std::thread(DrainUntil, av.Fd(sid), &stopDrain);
            MustEndWithin(3000, "ending a send that finishes",
                          [&] { ended = f.server->MmrEndBlockedAVSend(sid); });
            EXPECT_EQ(ended, 0);
            break;
    }
    streaming.MustEnd(5000, "the blocked send");
    stopDrain.store(true);
    if (drain.joinable())
        drain.join();
    const bool breaks = c.action == BlockedSend::Destroy || c.action == BlockedSend::Stop;
    EXPECT_EQ(sent.load(), breaks ? -1 : 0);
    EXPECT_EQ(f.server->SessionActive(sid), !breaks);
    if (c.action == BlockedSend::Stop) {
        EXPECT_TRUE(f.client->WaitFor(DESTROY_PROXY, 1));
        const MmrAvPacket eos{MmrAvHeader::Control(END_OF_STREAM), nullptr};
        EXPECT_EQ(f.server->SendAVData(&eos, sid), -1);
    }
    // The other session's commands were never held.
    const MmrCommand run(RUN, keep, std::vector<uint8_t>(8));
    MmrResult r;
    EXPECT_EQ(f.server->SendCmd(&run, &r, kMmrCommandWait), 0);
    f.server->MmrDestroyProxy(sid);
    f.server->MmrDestroyProxy(keep);
    EXPECT_EQ(g_proxyCount, 0);
}

INSTANTIATE_TEST_SUITE_P(Actions, BlockedSendTest,
                         ::testing::Values(BlockedSend{"Destroy", BlockedSend::Destroy, 0.05},
                                           BlockedSend{"Stop", BlockedSend::Stop, 0.05},
                                           BlockedSend{"LongPause", BlockedSend::Pause, 0.05},
                                           BlockedSend{"StopWhileTheClientReads",
                                                       BlockedSend::StopWhileTheClientReads, 1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AvTest, EachNewChannelListensOnTheConfiguredPort) {
    const int port = FreePort();
    ConfigurePort(port);
    ServerFixture f;
    AvClient av(f);
    for (int channel = 0; channel < 3; ++channel) {
        int32_t sid = -1;
        ASSERT_EQ(f.Register(&sid), 0);
        ASSERT_EQ(sid, 0);
        ASSERT_EQ(f.server->MmrConnectSocket(sid), 0);
        ASSERT_GE(av.Fd(sid), 0);
        ASSERT_EQ(f.server->MmrDestroyProxy(sid), 0);
        EXPECT_FALSE(f.server->ChannelOpen());
    }
    const auto announced = av.Announced();
    ASSERT_EQ(announced.size(), 3u);
    for (const auto& a : announced)
        EXPECT_EQ(a.port, port);
}

}  // namespace
}  // namespace mmr::test

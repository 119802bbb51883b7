// Who may open a session's AV connection on the host: the owner of the connecting socket
// (socket diagnostics) against the channel client's uid (SO_PEERCRED), with real sockets
// and a real second user; the client address record of the terminal server; and the send
// buffer the adapter sets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <gtest/gtest.h>

#include "netserver/channel/host/unix_channel.h"
#include "netserver/socket/host/tcp_owner.h"
#include "netserver/socket/socket.h"
#include "platform/os/client_address.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace mmr::test {
namespace {

// A loopback listener on the host's announced address.
struct Listener {
    Listener() {
        EXPECT_TRUE(MmrHostIpv4Address(&host));
        fd = MmrSocketOpenTcp4();
        EXPECT_TRUE(MmrSocketBind(fd, host.c_str(), 0));
        EXPECT_TRUE(MmrSocketListen(fd, 8));
        MmrPeerAddress self;
        EXPECT_TRUE(MmrSocketLocalAddress(fd, &self));
        os::IpAddress ip;
        EXPECT_TRUE(MmrSocketAddressIp(self, &ip, &port));
    }
    ~Listener() { MmrSocketClose(fd); }
    // Accepts one connection (waiting up to 10 s) and names both of its ends.
    MmrSocket Accept(MmrAvPeer* peer) {
        MmrSocket s = kMmrNoSocket;
        for (int i = 0; i < 200; ++i) {
            if (MmrSocketAccept(fd, 50, &s, &peer->remote) == MmrAcceptResult::Accepted) {
                EXPECT_TRUE(MmrSocketLocalAddress(s, &peer->local));
                return s;
            }
        }
        return kMmrNoSocket;
    }
    int Connect() const {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, host.c_str(), &to.sin_addr);
        EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        return c;
    }

    std::string host;
    uint16_t port = 0;
    MmrSocket fd = kMmrNoSocket;
};

// A command channel to a client endpoint this process serves, as the thin client would.
struct ChannelToSelf {
    ChannelToSelf() {
        endpoint = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = dir.File("MMRVDX");
        std::strcpy(addr.sun_path, path.c_str());
        EXPECT_EQ(bind(endpoint, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(endpoint, 1), 0);
        std::string error;
        channel = MmrOpenUnixChannel(dir.path(), "MMRVDX", &error);
        EXPECT_NE(channel, nullptr) << error;
    }
    ~ChannelToSelf() { close(endpoint); }

    TempDir dir{"mmr-peer-check"};
    int endpoint = -1;
    std::unique_ptr<MmrChannel> channel;
};

TEST(PeerCheck, OwnerOfALocalConnectionIsItsProcessUntilItCloses) {
    Listener l;
    const int c = l.Connect();
    MmrAvPeer peer;
    const MmrSocket s = l.Accept(&peer);
    ASSERT_NE(s, kMmrNoSocket);
    uint32_t uid = 12345;
    std::string why;
    ASSERT_TRUE(MmrTcpPeerOwner(peer, &uid, &why)) << why;
    EXPECT_EQ(uid, geteuid());

    // A connecting socket its process closed has no owner any more (the kernel would
    // report root): it must not pass for anyone's.
    close(c);
    EXPECT_FALSE(MmrTcpPeerOwner(peer, &uid, &why));
    EXPECT_NE(why, "");
    MmrSocketClose(s);
}

TEST(PeerCheck, ChannelTakesItsOwnUserAndRefusesAnotherUsersConnection) {
    ChannelToSelf self;
    ASSERT_NE(self.channel, nullptr);
    Listener l;
    {
        const int c = l.Connect();
        MmrAvPeer peer;
        const MmrSocket s = l.Accept(&peer);
        std::string why;
        EXPECT_TRUE(self.channel->IsClientPeer(peer, &why)) << why;
        MmrSocketClose(s);
        close(c);
    }

    uid_t other = 0;
    std::string why;
    if (!OtherUser(&other, &why))
        GTEST_SKIP() << why;
    // One of the flood's threads holds its connection until the server closes it.
    OtherUserProcess intruder({MMR_AV_FLOOD, l.host, std::to_string(l.port), "1"});
    ASSERT_TRUE(intruder.Started());
    MmrAvPeer peer;
    const MmrSocket s = l.Accept(&peer);
    ASSERT_NE(s, kMmrNoSocket);
    uint32_t owner = 0;
    ASSERT_TRUE(MmrTcpPeerOwner(peer, &owner, &why)) << why;
    EXPECT_EQ(owner, other);
    why.clear();
    EXPECT_FALSE(self.channel->IsClientPeer(peer, &why));
    EXPECT_NE(why.find("uid " + std::to_string(other)), std::string::npos) << why;
    MmrSocketClose(s);
    EXPECT_EQ(intruder.Finish(10000), 0);
}

TEST(PeerCheck, PeerFromAnotherHostMustHaveTheSessionsClientAddress) {
    ChannelToSelf self;
    ASSERT_NE(self.channel, nullptr);
    MmrAvPeer peer;
    auto* from = reinterpret_cast<sockaddr_in*>(peer.remote.bytes);
    from->sin_family = AF_INET;
    from->sin_port = htons(40000);
    inet_pton(AF_INET, "198.51.100.7", &from->sin_addr);
    peer.remote.length = sizeof(sockaddr_in);
    peer.local = peer.remote;

    struct Case {
        const char* clientAddress;  // nullptr: not set
        bool accepted;
    };
    for (const Case& c :
         {Case{nullptr, false}, Case{"198.51.100.8", false}, Case{"not an address", false},
          Case{"198.51.100.7", true}, Case{"::ffff:198.51.100.7", true}}) {
        if (c.clientAddress != nullptr)
            setenv("MMR_CLIENT_ADDRESS", c.clientAddress, 1);
        else
            unsetenv("MMR_CLIENT_ADDRESS");
        std::string why;
        EXPECT_EQ(self.channel->IsClientPeer(peer, &why), c.accepted)
            << (c.clientAddress ? c.clientAddress : "(unset)") << ": " << why;
        if (!c.accepted) {
            EXPECT_NE(why, "");
        }
    }
    unsetenv("MMR_CLIENT_ADDRESS");
}

// WTS_CLIENT_ADDRESS as the terminal server fills it: family, then the address after two
// bytes of port.
TEST(PeerCheck, TerminalServerClientAddressRecords) {
    struct Case {
        const char* name;
        uint32_t family;
        std::vector<uint8_t> address;  // from byte 2 of the 20 address bytes
        size_t length;
        int version;  // 0: refused
    };
    const std::vector<uint8_t> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const Case cases[] = {
        {"ipv4", 2, {192, 0, 2, 9}, 24, 4},
        {"ipv6", 23, v6, 24, 6},
        {"unspecified", 0, {}, 24, 0},
        {"netbios", 17, {1, 2, 3, 4}, 24, 0},
        {"short record", 2, {192, 0, 2, 9}, 20, 0},
    };
    for (const Case& c : cases) {
        uint8_t record[24] = {};
        std::memcpy(record, &c.family, 4);
        std::memcpy(record + 6, c.address.data(), c.address.size());
        os::IpAddress ip;
        const bool ok = os::ParseWtsClientAddress(record, c.length, &ip);
        EXPECT_EQ(ok, c.version != 0) << c.name;
        if (!ok)
            continue;
        EXPECT_EQ(ip.version, c.version) << c.name;
        EXPECT_EQ(std::memcmp(ip.bytes, c.address.data(), c.address.size()), 0) << c.name;
    }
    os::IpAddress a, mapped, other6;
    a.version = 4;
    const uint8_t v4[4] = {192, 0, 2, 9};
    std::memcpy(a.bytes, v4, 4);
    mapped.version = 6;
    mapped.bytes[10] = mapped.bytes[11] = 0xff;
    std::memcpy(mapped.bytes + 12, v4, 4);
    other6.version = 6;
    std::memcpy(other6.bytes, v6.data(), 16);
    EXPECT_TRUE(os::SameIpAddress(a, mapped));
    EXPECT_TRUE(os::SameIpAddress(mapped, a));
    EXPECT_FALSE(os::SameIpAddress(a, other6));
    EXPECT_FALSE(os::SameIpAddress(os::IpAddress{}, os::IpAddress{}));
    EXPECT_EQ(os::IpAddressText(a), "192.0.2.9");
    EXPECT_EQ(os::IpAddressText(other6), "2001:db8:0:0:0:0:0:1");
}

// The adapter sets the size the caller asks for as getsockopt reads it back (Linux would
// otherwise double it).
TEST(PeerCheck, SendBufferReadsBackAsSet) {
    Listener l;
    const int c = l.Connect();
    MmrAvPeer peer;
    const MmrSocket s = l.Accept(&peer);
    ASSERT_NE(s, kMmrNoSocket);
    for (int size : {65536, 131072, 65537}) {
        ASSERT_TRUE(MmrSocketSetSendBuffer(s, size));
        int back = 0;
        ASSERT_TRUE(MmrSocketGetSendBuffer(s, &back));
        EXPECT_EQ(back, size + size % 2) << "asked for " << size;
    }
    MmrSocketClose(s);
    close(c);
}

}  // namespace
}  // namespace mmr::test

// The add-in's core as FreeRDP starts it, with mmr-client's options: its AV connection keeps
// the core's bounded receive buffer, so a thin client that stops reading is felt at once.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "client/api/mmr_client.h"
#include "netserver/records.h"
#include "rdp/addin/addin_core.h"

namespace mmr::rdp {
namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

int ReceiveBuffer(int fd) {
    int bytes = 0;
    socklen_t len = sizeof bytes;
    return ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &len) == 0 ? bytes : -1;
}

// The fd of this process whose socket is bound to 127.0.0.1:port, or -1.
int SocketBoundTo(uint16_t port) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int found = -1;
    while (dirent* e = ::readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        if (fd > 2 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 &&
            sa.sin_family == AF_INET && sa.sin_port == port) {
            found = fd;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

TEST(AddinCore, AvConnectionTakesTheCoresBoundedReceiveBuffer) {
    Fd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener.fd, 1), 0);
    ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);

    std::string error;
    AddinSession session;
    session.server = "127.0.0.1";
    auto core = StartAddinCore(
        {}, session, [](const uint8_t*, size_t) { return true; }, &error);
    ASSERT_TRUE(core) << error;
    std::vector<uint8_t> in = MmrCommand(INITIALIZE_PROXY, 1, std::vector<uint8_t>(16, 0)).Bytes();
    std::vector<uint8_t> where(kMmrConnectSocketSize);
    ASSERT_TRUE((MmrConnectSocketPayload{"127.0.0.1", ntohs(sa.sin_port)}.Encode(where.data())));
    const std::vector<uint8_t> connect = MmrCommand(CONNECT_SOCKET, 1, where).Bytes();
    in.insert(in.end(), connect.begin(), connect.end());
    ASSERT_TRUE(core->Push(in.data(), in.size()));

    pollfd p{listener.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the core never connected";
    sockaddr_in peer{};
    len = sizeof peer;
    Fd av{::accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC)};
    ASSERT_GE(av.fd, 0);
    const int client_side = SocketBoundTo(peer.sin_port);
    ASSERT_GE(client_side, 0);

    // What the kernel makes of the core's ask (Linux doubles it), read on a socket of our own.
    Fd probe{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    const int ask = client::kDefaultAvReceiveBuffer;
    ASSERT_EQ(::setsockopt(probe.fd, SOL_SOCKET, SO_RCVBUF, &ask, sizeof ask), 0);
    EXPECT_EQ(ReceiveBuffer(client_side), ReceiveBuffer(probe.fd));
    core->Stop();
}

}  // namespace
}  // namespace mmr::rdp

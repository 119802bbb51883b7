// An exact inet_diag lookup (no dump): the kernel finds the one socket whose own address
// and port are the peer's and whose remote end is ours, and reports its owner. A socket
// its process has already closed reports no inode and the owner 0, so it must be
// connected and still open to count.
#include "netserver/socket/host/tcp_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mmr {

namespace {

constexpr int kReplyWaitMs = 1000;

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0)
            close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

bool Fail(std::string* why, const std::string& what, int err = 0) {
    *why = what + (err != 0 ? std::string(": ") + std::strerror(err) : std::string());
    return false;
}

}  // namespace

bool MmrTcpPeerOwner(const MmrAvPeer& peer, uint32_t* uid, std::string* why) {
    os::IpAddress theirs, ours;
    uint16_t theirPort = 0, ourPort = 0;
    if (!MmrSocketAddressIp(peer.remote, &theirs, &theirPort) ||
        !MmrSocketAddressIp(peer.local, &ours, &ourPort) || theirs.version != ours.version)
        return Fail(why, "the connection's addresses are not both IPv4 or both IPv6");

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    inet_diag_req_v2& r = message.request;
    r.sdiag_family = theirs.version == 4 ? AF_INET : AF_INET6;
    r.sdiag_protocol = IPPROTO_TCP;
    r.idiag_states = ~0u;
    // The connecting socket's own end is the peer; its remote end is us.
    r.id.idiag_sport = htons(theirPort);
    r.id.idiag_dport = htons(ourPort);
    std::memcpy(r.id.idiag_src, theirs.bytes, theirs.version == 4 ? 4 : 16);
    std::memcpy(r.id.idiag_dst, ours.bytes, ours.version == 4 ? 4 : 16);
    r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const Fd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0)
        return Fail(why, "no socket diagnostics", errno);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message))
        return Fail(why, "socket diagnostics refused the lookup", errno);

    alignas(nlmsghdr) uint8_t reply[8192];
    for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        const int ready = poll(&p, 1, kReplyWaitMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return Fail(why, "socket diagnostics did not answer");
        const ssize_t n = recv(fd.get(), reply, sizeof reply, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Fail(why, "socket diagnostics", errno);
        }
        // NLMSG_OK and NLMSG_NEXT by hand: the macros mix signed and unsigned lengths.
        size_t at = 0;
        const size_t got = static_cast<size_t>(n);
        while (at + sizeof(nlmsghdr) <= got) {
            auto* h = reinterpret_cast<nlmsghdr*>(reply + at);
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > got - at)
                break;
            at += NLMSG_ALIGN(h->nlmsg_len);
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof *e))
                    return Fail(why, "socket diagnostics sent a short error");
                // ENOENT: no socket on this machine has that end.
                return Fail(why, "no local socket has that end", -e->error);
            }
            if (h->nlmsg_type == NLMSG_DONE)
                return Fail(why, "no local socket has that end");
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (m->id.idiag_sport != r.id.idiag_sport || m->id.idiag_dport != r.id.idiag_dport)
                continue;
            if (m->idiag_state != TCP_ESTABLISHED || m->idiag_inode == 0)
                return Fail(why, "the connecting socket is no longer open (state " +
                                     std::to_string(m->idiag_state) + ")");
            *uid = m->idiag_uid;
            return true;
        }
    }
}

}  // namespace mmr

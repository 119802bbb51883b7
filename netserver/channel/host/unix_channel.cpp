/*
 * Carries the host's command stream over a connected Unix-domain socket. The provider takes the
 * session's channel directory as the session string, and opening checks that directory, connects
 * to the named endpoint and hands the descriptor to a channel object that owns it. Reads block
 * until the requested bytes are in, while writes are non-blocking sends with a bounded wait for
 * room. An atomic closed flag ties the threads together: Close sets it and shuts the socket down,
 * and reads and writes consult it to tell a local close from a peer's end of stream.
 */
#include "netserver/channel/host/unix_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "netserver/socket/host/tcp_owner.h"
#include "netserver/socket/socket.h"
#include "platform/os/client_address.h"
#include "platform/os/session.h"

namespace mmr {

namespace {

// Owns the connected descriptor from construction to destruction. Close may come from another
// thread while Read or Write runs, but the object may be destroyed only when neither can still be
// using it.
class UnixChannel : public MmrChannel {
public:
    explicit UnixChannel(int fd) : m_fd(fd) {
        // The client's credentials as of its connect (its listen, on this side of the
        // channel): they do not change after.
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(m_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) {
            m_clientUid = cred.uid;
            m_clientKnown = true;
        } else {
            m_credError = errno;
        }
    }
    ~UnixChannel() override { close(m_fd); }

    bool Write(const uint8_t* data, size_t length, int* error) override {
        size_t done = 0;
        // A stream socket may take only part of the data, so the loop resumes at done until
        // everything is out. With 100 bytes and a first send of 60, the second send starts at
        // offset 60 with 40 left.
        while (done < length) {
            if (m_closed.load()) {
                *error = EBADF;
                return false;
            }
            // MSG_DONTWAIT makes only this send non-blocking, so recv on the same socket still
            // blocks. MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that
            // would end the process.
            const ssize_t n = send(m_fd, data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{m_fd, POLLOUT, 0};
                // The limit covers one wait for room, not the whole record: each send that makes
                // progress, and each interrupted poll, starts it afresh.
                const int ready = poll(&p, 1, static_cast<int>(m_stallMs.load()));
                if (ready > 0 || (ready < 0 && errno == EINTR))
                    continue;
                *error = ready == 0 ? ETIMEDOUT : errno;
            } else {
                *error = errno;
            }
            // Part of a record went out: the stream has lost its framing for good.
            if (done > 0)
                Close();
            return false;
        }
        return true;
    }

    void SetWriteStallLimit(uint32_t ms) override {
        // poll takes an int and treats a negative timeout as endless, so larger values are capped:
        // 3000000000 becomes 2147483647 instead of wrapping to a negative number.
        m_stallMs.store(ms > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : ms);
    }

    MmrReadStatus Read(uint8_t* data, size_t length, size_t* got, int* error) override {
        *got = 0;
        *error = 0;
        while (*got < length) {
            if (m_closed.load())
                return MmrReadStatus::InvalidHandle;
            const ssize_t n = recv(m_fd, data + *got, length - *got, 0);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                // A receive that fails because of a local close is reported as that close, not as
                // a channel error.
                if (m_closed.load())
                    return MmrReadStatus::InvalidHandle;
                *error = errno;
                return MmrReadStatus::Error;
            }
            if (n == 0) {
                // shutdown() by Close() also reads as end of stream: tell the two apart.
                if (m_closed.load())
                    return MmrReadStatus::InvalidHandle;
                // A stream that ends partway still gives Ok: with 5 of 16 bytes in, *got is 5.
                // Callers must therefore compare *got with the length they asked for.
                return *got == 0 ? MmrReadStatus::Eof : MmrReadStatus::Ok;
            }
            *got += static_cast<size_t>(n);
        }
        return MmrReadStatus::Ok;
    }

    void Close() override {
        // shutdown, not close: a reader blocked in recv returns, and the descriptor
        // cannot be reused under it before the object goes.
        if (!m_closed.exchange(true))
            shutdown(m_fd, SHUT_RDWR);
    }

    // A local peer must run as the channel client's user (or as root, who can reach into
    // any process of the session anyway); a peer from another host must come from the
    // address the session names for its client.
    bool IsClientPeer(const MmrAvPeer& peer, std::string* why) override {
        if (!MmrIsLocalMachineAddress(peer.remote)) {
            os::IpAddress client, from;
            uint16_t port = 0;
            std::string reason;
            if (!os::SessionClientAddress(&client, &reason)) {
                *why = "it comes from another host, and " + reason;
                return false;
            }
            if (MmrSocketAddressIp(peer.remote, &from, &port) && os::SameIpAddress(client, from))
                return true;
            *why = "it comes from another host than the session's client (" +
                   os::IpAddressText(client) + ")";
            return false;
        }
        // Without the client's uid there is nothing to compare a local peer with, so it is
        // refused. Testing the flag matters because m_clientUid starts at 0, which is also root's
        // uid.
        if (!m_clientKnown) {
            *why = std::string("the channel's client is unknown (SO_PEERCRED: ") +
                   std::strerror(m_credError) + ")";
            return false;
        }
        uint32_t owner = 0;
        std::string reason;
        if (!MmrTcpPeerOwner(peer, &owner, &reason)) {
            *why = "its owner cannot be found: " + reason;
            return false;
        }
        if (owner == m_clientUid || owner == 0)
            return true;
        *why = "it belongs to uid " + std::to_string(owner) + ", the channel's client to uid " +
               std::to_string(m_clientUid);
        return false;
    }

private:
    int m_fd;
    uid_t m_clientUid = 0;
    // Set only in the constructor, together with m_clientUid, which means nothing while this is
    // false.
    bool m_clientKnown = false;
    int m_credError = 0;
    std::atomic<bool> m_closed{false};
    std::atomic<uint32_t> m_stallMs{kMmrChannelWriteStallMs};
};

}  // namespace

std::unique_ptr<MmrChannel> MmrOpenUnixChannel(const std::string& dir, const char* name,
                                               std::string* error) {
    if (!os::PrepareSessionChannelDirectory(dir, error))
        return nullptr;
    const std::string path = dir + "/" + name;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equal length is refused too, because the terminating zero needs a byte: with a 108-byte
    // sun_path the longest path is 107 characters.
    if (path.size() >= sizeof addr.sun_path) {
        *error = "channel endpoint " + path + ": path is too long for a Unix socket";
        return nullptr;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // SOCK_CLOEXEC keeps the descriptor out of programs this process executes; an inherited copy
    // would hold the connection open after the channel is destroyed.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("channel socket: ") + std::strerror(errno);
        return nullptr;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        *error = "channel endpoint " + path + ": " + std::strerror(errno);
        // Closed only after the message is built, since close may overwrite errno.
        close(fd);
        return nullptr;
    }
    return std::make_unique<UnixChannel>(fd);
}

bool MmrUnixChannelProvider::CurrentSession(std::string* session) {
    *session = os::SessionChannelDirectory();
    // An empty directory name counts as having no session.
    return !session->empty();
}

std::unique_ptr<MmrChannel> MmrUnixChannelProvider::Open(const std::string& session,
                                                         const char* name, std::string* error) {
    return MmrOpenUnixChannel(session, name, error);
}

// The Windows channel source defines the same function, so a build links just one of the two.
std::unique_ptr<MmrChannelProvider> MmrCreatePlatformChannelProvider() {
    return std::make_unique<MmrUnixChannelProvider>();
}

}  // namespace mmr

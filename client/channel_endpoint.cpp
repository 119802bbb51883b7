/*
 * Opens the listening socket on which servers reach the client, either as a Unix-domain socket
 * file in a session directory or as a TCP port on a loopback address. Both ways return an invalid
 * descriptor and fill `*error` on failure. The Unix path first clears away a leftover socket file,
 * then publishes the new one by renaming it; the TCP path reports the address it really got.
 */
#include "client/channel_endpoint.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>

#include "platform/os/session.h"

namespace mmr::client {
namespace {

bool FillAddress(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // The terminating zero must fit as well: with the 108 bytes Linux gives `sun_path`, a path of
    // 107 characters passes and one of 108 is refused.
    if (path.size() >= sizeof addr->sun_path)
        return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// true when something accepts connections on the socket file at `path`.
bool SomeoneListens(const sockaddr_un& addr) {
    // A socket file outlives the process that bound it, so its presence proves nothing; a connect
    // to a leftover one is refused.
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe.Valid())
        return false;
    return ::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

UniqueFd ListenOnChannelEndpoint(const std::string& dir, std::string* path, std::string* error) {
    *path = dir + "/" + kChannelName;
    if (!mmr::os::PrepareSessionChannelDirectory(dir, error))
        return UniqueFd();
    sockaddr_un addr;
    if (!FillAddress(*path, &addr)) {
        *error = "channel endpoint path " + *path + " is too long for a Unix-domain socket";
        return UniqueFd();
    }
    struct stat st;
    // `lstat` does not follow a symbolic link, so a link at this path is itself reported as not
    // being a socket. A leftover socket file has to be removed because binding to an existing name
    // fails.
    if (::lstat(path->c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = "channel endpoint " + *path + " exists and is not a socket";
            return UniqueFd();
        }
        if (SomeoneListens(addr)) {
            *error = "channel endpoint " + *path + " is in use by another client";
            return UniqueFd();
        }
        ::unlink(path->c_str());
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
        *error = "cannot create a Unix-domain socket: " + ErrnoText(errno);
        return UniqueFd();
    }
    // Bound under a name of its own and moved into place once it listens: whoever sees the
    // endpoint can connect to it, with no window in which a connect is refused.
    const std::string pending = dir + "/." + kChannelName + "." + std::to_string(::getpid());
    sockaddr_un pendingAddr;
    // The temporary name is longer and may not fit where the final one does: a path of 105
    // characters with process id 4321 grows to 111. The socket is then bound directly at its final
    // path.
    const bool staged = FillAddress(pending, &pendingAddr);
    const std::string& bindPath = staged ? pending : *path;
    if (staged)
        ::unlink(pending.c_str());
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(staged ? &pendingAddr : &addr),
               sizeof addr) != 0) {
        *error = "cannot listen on channel endpoint " + *path + ": " + ErrnoText(errno);
        return UniqueFd();
    }
    // Only this user may connect; the directory check already keeps others out.
    ::chmod(bindPath.c_str(), 0600);
    // The rename comes only after a successful listen, and with the mode already set, so a staged
    // endpoint appears under its final name complete. The socket stays bound to the file through
    // the rename.
    if (::listen(fd.Get(), 8) != 0 || (staged && ::rename(pending.c_str(), path->c_str()) != 0)) {
        *error = "cannot listen on channel endpoint " + *path + ": " + ErrnoText(errno);
        ::unlink(bindPath.c_str());
        return UniqueFd();
    }
    return fd;
}

namespace {

bool ParseLoopback(const std::string& endpoint, sockaddr_in* addr) {
    const size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos || colon + 1 >= endpoint.size() || colon + 6 < endpoint.size())
        return false;
    const std::string host = endpoint.substr(0, colon);
    const std::string port = endpoint.substr(colon + 1);
    for (char c : port)
        if (c < '0' || c > '9')
            return false;
    const unsigned long n = std::strtoul(port.c_str(), nullptr, 10);
    std::memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_port = htons(static_cast<uint16_t>(n));
    // Port 0 is accepted, 70000 is not. The host must be numeric IPv4, so "localhost" fails, and
    // its first octet must be 127.
    return n <= 65535 && inet_pton(AF_INET, host.c_str(), &addr->sin_addr) == 1 &&
           (ntohl(addr->sin_addr.s_addr) >> 24) == 127;
}

}  // namespace

bool ValidLoopbackEndpoint(const std::string& endpoint) {
    sockaddr_in addr;
    return ParseLoopback(endpoint, &addr);
}

UniqueFd ListenOnChannelTcp(const std::string& endpoint, std::string* bound, std::string* error) {
    sockaddr_in addr;
    if (!ParseLoopback(endpoint, &addr)) {
        *error = "channel endpoint " + endpoint + " is not a loopback address and port";
        return UniqueFd();
    }
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
        *error = "cannot create a TCP socket: " + ErrnoText(errno);
        return UniqueFd();
    }
    // Lets a restarted client bind a fixed port while old connections on it are still in
    // TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.Get(), 8) != 0) {
        *error = "cannot listen on channel endpoint " + endpoint + ": " + ErrnoText(errno);
        return UniqueFd();
    }
    // With port 0 the system picks a free port at bind, and this is where the caller learns which.
    socklen_t len = sizeof addr;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    *bound = std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
    return fd;
}

}  // namespace mmr::client

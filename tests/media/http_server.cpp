/*
 * Serves a fixed map of paths to bytes over HTTP on the loopback interface. One thread accepts
 * connections and starts a further thread for each, which answers requests in turn until the
 * client leaves, a wait runs out or the server ends. Shutdown goes through a pipe that the waiting
 * loops poll beside their sockets: the destructor writes one byte that nobody reads, so the pipe
 * stays readable and wakes them all. Bodies can be sent slowly or withheld, to imitate a poor
 * network.
 */
#include "tests/media/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace mmr::test {
namespace {

// send may take only part of the data, so it is repeated from where it stopped. MSG_NOSIGNAL turns
// a closed connection into an error return; without it SIGPIPE could end the test process. A send
// that times out also gives false.
bool SendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

HttpServer::HttpServer(std::map<std::string, std::string> files,
                       std::chrono::milliseconds chunk_delay)
    : files_(std::move(files)), chunk_delay_(chunk_delay) {
    // The port is left at 0, so the system picks a free one and getsockname tells which; tests
    // running side by side do not collide.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(listen_fd_, 16) == 0 &&
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port_ = ntohs(a.sin_port);
    if (::pipe2(stop_, O_CLOEXEC) != 0)
        stop_[0] = stop_[1] = -1;
    // Started last, since the loop uses the listening socket and the pipe at once.
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpServer::~HttpServer() {
    if (stop_[1] >= 0)
        (void)!::write(stop_[1], "x", 1);
    // The acceptor is joined first, so that no connection can be added once the list is taken. The
    // descriptors are closed only after every thread that polls them has ended.
    acceptor_.join();
    std::vector<std::thread> conns;
    {
        std::lock_guard<std::mutex> lock(mu_);
        conns.swap(connections_);
    }
    for (std::thread& t : conns)
        t.join();
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
}

std::string HttpServer::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpServer::AcceptLoop() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN) != 0)
            return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // A reader that stops reading cannot hold the server's end for ever.
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        std::lock_guard<std::mutex> lock(mu_);
        // Finished threads stay in the list until the destructor joins them. The new thread owns
        // fd and closes it on each way out of Serve.
        connections_.emplace_back([this, fd] { Serve(fd); });
    }
}

void HttpServer::Serve(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
        // One request: up to the blank line (bodies are not expected).
        size_t end;
        // Bytes past the blank line stay in the buffer, so a following request that arrived early
        // is answered without another read.
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            // Ten seconds without data, a poll error or the stop byte all end the connection.
            if (::poll(p, 2, 10000) <= 0 || (p[1].revents & POLLIN) != 0) {
                ::close(fd);
                return;
            }
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            in.append(buf, static_cast<size_t>(n));
        }
        const std::string request = in.substr(0, end);
        in.erase(0, end + 4);
        ++requests_;
        const bool head = request.rfind("HEAD ", 0) == 0;
        // For "GET /a.avi HTTP/1.1" the spaces are at 3 and 10, which leaves the 6 characters of
        // "/a.avi".
        const size_t sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
        const std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
        auto it = files_.find(path);
        std::string header;
        std::string body;
        if (it == files_.end()) {
            header = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        } else {
            const std::string& data = it->second;
            size_t from = 0, to = data.size();
            const size_t r = request.find("Range: bytes=");
            bool partial = false;
            if (r != std::string::npos) {
                char* rest = nullptr;
                // The 13 skips "Range: bytes=". The last byte in the header is inclusive and to is
                // exclusive: 100-199 gives from 100 and to 200, so 100 bytes, while "100-" leaves
                // to at the end of the file.
                from = std::strtoull(request.c_str() + r + 13, &rest, 10);
                if (rest != nullptr && *rest == '-' && rest[1] >= '0' && rest[1] <= '9')
                    to = std::min<size_t>(data.size(), std::strtoull(rest + 1, nullptr, 10) + 1);
                partial = true;
            }
            if (from > data.size())
                from = data.size();
            body = data.substr(from, to - from);
            header =
                std::string(partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n") +
                "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\n" +
                "Content-Length: " + std::to_string(body.size()) + "\r\n";
            if (partial)
                header += "Content-Range: bytes " + std::to_string(from) + "-" +
                          std::to_string(from + body.size() - (body.empty() ? 0 : 1)) + "/" +
                          std::to_string(data.size()) + "\r\n";
            header += "\r\n";
        }
        if (!SendAll(fd, header.data(), header.size())) {
            ::close(fd);
            return;
        }
        // A HEAD request gets the headers alone. The hang flag is looked at before each piece, so
        // a transfer sent in pieces can also be stopped half way.
        for (size_t at = 0; !head && at < body.size();) {
            pollfd p{stop_[0], POLLIN, 0};
            if (hung_.load()) {
                ::poll(&p, 1, -1);  // silent until the server ends
                ::close(fd);
                return;
            }
            // With a delay, 10000 bytes go out as 4096, 4096 and 1808. The pause after each piece
            // is a poll on the stop pipe, so it ends early when the server shuts down.
            const size_t n = chunk_delay_.count() > 0 ? std::min<size_t>(4096, body.size() - at)
                                                      : body.size() - at;
            if (!SendAll(fd, body.data() + at, n) ||
                (chunk_delay_.count() > 0 &&
                 ::poll(&p, 1, static_cast<int>(chunk_delay_.count())) > 0)) {
                ::close(fd);
                return;
            }
            at += n;
        }
    }
}

}  // namespace mmr::test

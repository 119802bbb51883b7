// A small HTTP/1.1 file server on 127.0.0.1 for the URL tests: GET and HEAD of the files it
// was given, byte ranges ("Range: bytes=N-" and "N-M") answered with 206, one thread per
// connection, everything ended and joined by the destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mmr::test {

class HttpServer {
public:
    // Serves `files` (path as requested, "/clip.wmv", to the bytes) on a free port; with a
    // `chunk_delay`, bodies go out 4 KiB at a time, that long apart (a slow network).
    explicit HttpServer(std::map<std::string, std::string> files,
                        std::chrono::milliseconds chunk_delay = std::chrono::milliseconds(0));
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    std::string Url(const std::string& path) const;
    int Requests() const { return requests_.load(); }
    // From now on nothing more is sent: open connections stay open and silent until the
    // server is destroyed (a server that hangs mid-stream).
    void Hang() { hung_.store(true); }

private:
    void AcceptLoop();
    void Serve(int fd);

    const std::map<std::string, std::string> files_;
    const std::chrono::milliseconds chunk_delay_;
    std::atomic<bool> hung_{false};
    int listen_fd_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> requests_{0};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> connections_;  // guarded by mu_
};

}  // namespace mmr::test

// A small HTTP/1.1 file server on 127.0.0.1 for the URL tests: GET and HEAD of the files it
// was given, byte ranges ("Range: bytes=N-" and "N-M") answered with 206, one thread per
// connection, everything ended and joined by the destructor.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mmr::test {

class HttpServer {
public:
    // Serves `files` (path as requested, "/clip.wmv", to the bytes) on a free port.
    explicit HttpServer(std::map<std::string, std::string> files);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    std::string Url(const std::string& path) const;
    int Requests() const { return requests_.load(); }

private:
    void AcceptLoop();
    void Serve(int fd);

    const std::map<std::string, std::string> files_;
    int listen_fd_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> requests_{0};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> connections_;  // guarded by mu_
};

}  // namespace mmr::test

// A client's channel end that takes one read for one record: it sits between the server
// (listening on a channel directory of its own) and a real client, forwards what the
// client sends unchanged, and of the server's bytes keeps only the first record of each
// read, dropping whatever else that read held. The fault the link check must catch.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mmr::client::testing {

class NaiveRelay {
public:
    // Listens on `listen_dir`/MMRVDX; each connection is relayed to `client_dir`/MMRVDX.
    NaiveRelay(const std::string& listen_dir, const std::string& client_dir);
    ~NaiveRelay();
    bool Listening() const { return listen_fd_ >= 0; }

    // The first record of which bytes were dropped: its 1-based index in the server's
    // stream and its command id; {0, 0} when nothing was dropped.
    std::pair<int, int32_t> FirstDropped();

private:
    struct StreamShadow {
        std::vector<uint8_t> pending;
        size_t offset = 0;       // stream offset of pending[0]
        bool announced = false;  // the record at pending[0] is in begins
        std::vector<std::pair<size_t, std::pair<int, int32_t>>> begins;  // offset -> (index, id)
        void Feed(const uint8_t* p, size_t n);
    };

    void Serve();
    void RelayServerToClient(int server, int client);

    std::string client_endpoint_;
    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    StreamShadow shadow_;    // guarded by mu_
    bool dropped_ = false;   // guarded by mu_
    size_t dropped_at_ = 0;  // guarded by mu_: stream offset of the first dropped byte
};

}  // namespace mmr::client::testing

// The bounded queue between whoever delivers channel bytes (an RDP callback thread, the
// socket front end's reader) and the core's thread that frames and handles them. Pushing
// copies the chunk; a full queue makes the pusher wait until the core has taken enough, the
// input has ended or the queue is stopped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace mmr::client {

class ChunkQueue {
public:
    explicit ChunkQueue(size_t limit) : limit_(limit) {}

    // false when the queue is stopped or ended, or the copy cannot be made. A chunk larger
    // than the limit is taken once the queue is empty.
    bool Push(const uint8_t* data, size_t size);
    // No more bytes will come; what is queued is still taken.
    void End();
    // Wakes every waiter; pushes fail and Take returns kStopped from now on.
    void Stop();

    enum class Taken { kData, kEnd, kStopped };
    // Waits for the next chunk, the end or a stop.
    Taken Take(std::vector<uint8_t>* out);

private:
    const size_t limit_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::vector<uint8_t>> chunks_;  // guarded by mu_
    size_t bytes_ = 0;                         // guarded by mu_
    bool ended_ = false;                       // guarded by mu_
    bool stopped_ = false;                     // guarded by mu_
};

}  // namespace mmr::client

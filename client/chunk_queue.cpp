/*
 * Passes copied chunks from pushing threads to a taking thread in order, with bytes_ tracking what
 * is queued so that Push can hold back a fast sender.
 */
#include "client/chunk_queue.h"

#include <new>

namespace mmr::client {

bool ChunkQueue::Push(const uint8_t* data, size_t size) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return stopped_ || ended_ || bytes_ == 0 || bytes_ + size <= limit_; });
    if (stopped_ || ended_)
        return false;
    if (size == 0)
        return true;
    try {
        chunks_.emplace_back(data, data + size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    bytes_ += size;
    // Pushers and takers wait on the same cv_, so waking just one thread could pick the wrong
    // side.
    cv_.notify_all();
    return true;
}

void ChunkQueue::End() {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    cv_.notify_all();
}

void ChunkQueue::Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    chunks_.clear();
    bytes_ = 0;
    cv_.notify_all();
}

ChunkQueue::Taken ChunkQueue::Take(std::vector<uint8_t>* out) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return stopped_ || ended_ || !chunks_.empty(); });
    if (stopped_)
        return Taken::kStopped;
    // An empty queue gets past the wait only after End, so chunks pushed before it come out first.
    if (chunks_.empty())
        return Taken::kEnd;
    *out = std::move(chunks_.front());
    chunks_.pop_front();
    bytes_ -= out->size();
    cv_.notify_all();
    return Taken::kData;
}

}  // namespace mmr::client

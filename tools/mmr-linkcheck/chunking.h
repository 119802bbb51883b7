// The channel as the link check drives it: every command record the server writes can be
// cut into pieces or joined with the next, as a remote-desktop stack may deliver it, and
// every result the server reads is noted, so that the check can require each record to be
// answered, in order, whatever the cuts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "netserver/channel/channel.h"

namespace mmr::linkcheck {

enum class Chunking {
    kNone,    // each record in one write
    kSplit,   // each record one byte per write: a cut at every byte boundary
    kJoin,    // records the server does not wait for go out in one write with the next
    kRandom,  // joins and cuts at random (seeded), at least one write spanning two records
};

const char* ChunkingName(Chunking c);

// A record as the server wrote it, and how it went on the channel.
struct WrittenRecord {
    int index = 0;  // 1-based, in the order written
    int32_t commandId = 0;
    int32_t sessionId = 0;
    size_t bytes = 0;
    std::string delivery;  // "one write", "in 20 pieces", "in one write with the end of ..."
};

struct ReadAnswer {
    int32_t commandId = 0;
    int32_t sessionId = 0;
    int32_t status = 0;
};

// Shared between the channel the server holds and the check.
class ChannelTap {
public:
    ChannelTap(Chunking chunking, uint32_t seed) : chunking_(chunking), rng_(seed) {}

    Chunking chunking() const { return chunking_; }
    // The next record is held back and goes out with the record after it (join, random).
    void HoldNext();
    // Writes what is held back now.
    void Flush();
    // Forgets a HoldNext whose record was never written (the exchange failed before it).
    void ClearHold();
    // Waits (bounded) until every record written so far, but the last `unanswered_tail`
    // ones, has an answer; false when the time ran out.
    bool WaitForAnswers(size_t unanswered_tail, uint32_t ms);
    std::vector<WrittenRecord> Records();
    std::vector<ReadAnswer> Answers();
    int EndOfStreamMessages();
    // How the record with this index was delivered ("" when unknown).
    std::string Delivery(int index);
    int RecordCount();

private:
    friend class TappedChannel;
    Chunking chunking_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::mt19937 rng_;                        // guarded by mu_
    class TappedChannel* current_ = nullptr;  // guarded by mu_
    bool hold_next_ = false;                  // guarded by mu_
    bool joined_once_ = false;                // guarded by mu_: random mode has spanned two records
    std::vector<WrittenRecord> records_;      // guarded by mu_
    std::vector<ReadAnswer> answers_;         // guarded by mu_
    int end_of_stream_ = 0;                   // guarded by mu_
};

// Wraps the channel the platform opened.
std::unique_ptr<MmrChannel> MakeTappedChannel(std::unique_ptr<MmrChannel> inner,
                                              std::shared_ptr<ChannelTap> tap);

}  // namespace mmr::linkcheck

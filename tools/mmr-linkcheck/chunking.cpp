/*
 * Wraps a channel so that each record written is logged and then delivered as the chunking mode
 * says: whole, byte by byte, joined with the record after it, or cut at random places. Reads pass
 * through unchanged, while the result headers seen in them are logged as answers. The wrapper
 * keeps the bytes not yet sent; the shared tap keeps the logs, the mode and the lock. A caller
 * asks for a hold before a write, and the next write without a hold, or a flush, sends everything
 * kept so far in order.
 */
#include "tools/mmr-linkcheck/chunking.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "netserver/records.h"

namespace mmr::linkcheck {
namespace {

// Between two pieces of a cut record: long enough for a client that reads as bytes come
// to see the record in parts, short enough for a whole run to stay within seconds.
constexpr auto kPiecePause = std::chrono::microseconds(500);

std::string RecordName(int32_t id) {
    const char* name = MmrCommandName(id);
    return name != nullptr ? name : "id " + std::to_string(id);
}

}  // namespace

const char* ChunkingName(Chunking c) {
    switch (c) {
        case Chunking::kNone:
            return "none";
        case Chunking::kSplit:
            return "split";
        case Chunking::kJoin:
            return "join";
        case Chunking::kRandom:
            return "random";
    }
    return "none";
}

class TappedChannel : public MmrChannel {
public:
    TappedChannel(std::unique_ptr<MmrChannel> inner, std::shared_ptr<ChannelTap> tap)
        : inner_(std::move(inner)), tap_(std::move(tap)) {
        std::lock_guard<std::mutex> lock(tap_->mu_);
        tap_->current_ = this;
    }
    ~TappedChannel() override {
        std::lock_guard<std::mutex> lock(tap_->mu_);
        // A newer channel may already have registered with the same tap; its registration must
        // survive the end of an older one.
        if (tap_->current_ == this)
            tap_->current_ = nullptr;
    }

    // Logs the record first, with an index counted from 1, then adds it to the held bytes. A held
    // record reports success at once, so a failure to deliver it shows only in the write that
    // sends it.
    bool Write(const uint8_t* data, size_t length, int* error) override {
        std::lock_guard<std::mutex> lock(tap_->mu_);
        WrittenRecord r;
        r.index = static_cast<int>(tap_->records_.size()) + 1;
        if (length >= kMmrCommandHeaderSize) {
            const MmrCommandHeader h = MmrDecodeCommandHeader(data);
            r.commandId = h.commandId;
            r.sessionId = h.sessionId;
        }
        r.bytes = length;
        tap_->records_.push_back(r);
        const size_t at = held_.size();
        held_.insert(held_.end(), data, data + length);
        held_records_.push_back({r.index, at});
        // A hold covers one write. Asking again before each write joins three or more records.
        if (tap_->hold_next_) {
            tap_->hold_next_ = false;
            tap_->records_.back().delivery = "held back for the next record";
            return true;  // on its way, as far as the server can tell
        }
        return WriteHeldLocked(error);
    }

    void SetWriteStallLimit(uint32_t ms) override { inner_->SetWriteStallLimit(ms); }

    MmrReadStatus Read(uint8_t* data, size_t length, size_t* got, int* error) override {
        const MmrReadStatus s = inner_->Read(data, length, got, error);
        if (s != MmrReadStatus::Ok)
            return s;
        // The reader takes a 24-byte header, then the payload it announces.
        if (payload_left_ > 0) {
            // Counting down keeps a payload read of exactly 24 bytes from being decoded as a
            // header; the min keeps the unsigned count from wrapping.
            payload_left_ -= std::min(payload_left_, *got);
            return s;
        }
        if (*got == kMmrResultHeaderSize && length == kMmrResultHeaderSize) {
            const MmrResultHeader h = MmrDecodeResultHeader(data);
            if (h.payloadLength > 0 && h.payloadLength <= kMmrMaxPayload)
                payload_left_ = static_cast<size_t>(h.payloadLength);
            // Taken only after the inner read has returned, so a waiting reader does not block
            // writers.
            std::lock_guard<std::mutex> lock(tap_->mu_);
            // Counted apart from the answers, as WaitForAnswers compares their number with that of
            // the records.
            if (h.commandId == CLIENT_END_OF_STREAM)
                ++tap_->end_of_stream_;
            else
                tap_->answers_.push_back({h.commandId, h.sessionId, h.status});
            tap_->cv_.notify_all();
        }
        return s;
    }

    void Close() override { inner_->Close(); }
    bool IsClientPeer(const MmrAvPeer& peer, std::string* why) override {
        return inner_->IsClientPeer(peer, why);
    }

    // With the tap's lock held: writes the held records as the chunking says.
    bool WriteHeldLocked(int* error) {
        if (held_.empty())
            return true;
        std::vector<size_t> cuts;  // offsets where a new write starts
        std::set<size_t> starts;
        // Starts at 1 because the first record's offset is 0, which is no cut. Two 24-byte records
        // give the single boundary 24.
        for (size_t i = 1; i < held_records_.size(); ++i)
            starts.insert(held_records_[i].second);
        switch (tap_->chunking_) {
            case Chunking::kNone:
            case Chunking::kJoin:
                break;
            case Chunking::kSplit:
                for (size_t i = 1; i < held_.size(); ++i)
                    cuts.push_back(i);
                break;
            case Chunking::kRandom: {
                // Up to four cuts, fewer for very short data or when the same offset is drawn
                // twice. A single byte gets none.
                std::uniform_int_distribution<size_t> count(0,
                                                            std::min<size_t>(4, held_.size() - 1));
                std::uniform_int_distribution<size_t> where(1,
                                                            std::max<size_t>(1, held_.size() - 1));
                std::set<size_t> chosen;
                for (size_t n = count(tap_->rng_); n > 0 && held_.size() > 1; --n)
                    chosen.insert(where(tap_->rng_));
                // One piece at least runs across a record boundary.
                if (!starts.empty() && std::all_of(starts.begin(), starts.end(),
                                                   [&](size_t b) { return chosen.count(b) != 0; }))
                    chosen.erase(*starts.begin());
                // From here on HoldNext leaves joining to chance.
                if (!starts.empty())
                    tap_->joined_once_ = true;
                cuts.assign(chosen.begin(), chosen.end());
                break;
            }
        }
        // With two 24-byte records and cuts drawn at 10, 24 and 30, the boundary 24 is erased,
        // leaving three pieces of 10, 20 and 18 bytes; the second spans both records.
        const size_t pieces = cuts.size() + 1;
        std::string others;
        for (const auto& [index, offset] : held_records_) {
            if (!others.empty())
                others += " + ";
            others += "#" + std::to_string(index) + " " +
                      RecordName(tap_->records_[static_cast<size_t>(index) - 1].commandId);
        }
        for (const auto& [index, offset] : held_records_) {
            std::string& d = tap_->records_[static_cast<size_t>(index) - 1].delivery;
            d = held_records_.size() > 1 ? "joined in one stretch " + others : "alone";
            d += pieces == 1 ? ", one write" : ", " + std::to_string(pieces) + " writes";
        }
        bool ok = true;
        size_t from = 0;
        // The end of the data serves as the last cut, so the loop also sends the final piece.
        cuts.push_back(held_.size());
        for (size_t cut : cuts) {
            if (from > 0)
                std::this_thread::sleep_for(kPiecePause);
            if (!inner_->Write(held_.data() + from, cut - from, error)) {
                ok = false;
                break;
            }
            from = cut;
        }
        // Cleared after a failure too, so the unsent rest does not go out ahead of the next
        // record.
        held_.clear();
        held_records_.clear();
        return ok;
    }

private:
    std::unique_ptr<MmrChannel> inner_;
    std::shared_ptr<ChannelTap> tap_;
    std::vector<uint8_t> held_;                         // guarded by tap_->mu_
    std::vector<std::pair<int, size_t>> held_records_;  // index, offset in held_
    size_t payload_left_ = 0;                           // reader thread only
};

// Has no effect in the none and split modes. Random mode holds every time until one join has been
// made, then about half the time.
void ChannelTap::HoldNext() {
    std::lock_guard<std::mutex> lock(mu_);
    if (chunking_ == Chunking::kJoin)
        hold_next_ = true;
    else if (chunking_ == Chunking::kRandom)
        hold_next_ = !joined_once_ || std::uniform_int_distribution<int>(0, 1)(rng_) == 1;
}

// Drops only the request; bytes already held stay until the next write or Flush.
void ChannelTap::ClearHold() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_next_ = false;
}

// Sends a held record that no later write will follow. A write error is not reported here.
void ChannelTap::Flush() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_next_ = false;
    int error = 0;
    if (current_ != nullptr)
        current_->WriteHeldLocked(&error);
}

// Compares counts only: with five records and a tail of 1, four answers are enough. Held records
// count as well, so flush them before waiting. Returns false on timeout.
bool ChannelTap::WaitForAnswers(size_t unanswered_tail, uint32_t ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms),
                        [&] { return answers_.size() + unanswered_tail >= records_.size(); });
}

// Returns a copy, which the caller can read without the lock while writes go on.
std::vector<WrittenRecord> ChannelTap::Records() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
}

std::vector<ReadAnswer> ChannelTap::Answers() {
    std::lock_guard<std::mutex> lock(mu_);
    return answers_;
}

int ChannelTap::EndOfStreamMessages() {
    std::lock_guard<std::mutex> lock(mu_);
    return end_of_stream_;
}

// Takes the index counted from 1, and gives an empty string for one out of range.
std::string ChannelTap::Delivery(int index) {
    std::lock_guard<std::mutex> lock(mu_);
    if (index < 1 || static_cast<size_t>(index) > records_.size())
        return "";
    return records_[static_cast<size_t>(index) - 1].delivery;
}

int ChannelTap::RecordCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(records_.size());
}

// The wrapper owns the inner channel and shares the tap, and becomes the one that Flush acts on.
std::unique_ptr<MmrChannel> MakeTappedChannel(std::unique_ptr<MmrChannel> inner,
                                              std::shared_ptr<ChannelTap> tap) {
    return std::make_unique<TappedChannel>(std::move(inner), std::move(tap));
}

}  // namespace mmr::linkcheck

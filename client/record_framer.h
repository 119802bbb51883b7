// Cuts the server's channel byte stream into command records. Bytes come in chunks of any
// size (a virtual channel hands over at most 1600 at a time; a socket read what it has), so
// a record may span many chunks and a chunk may hold many records. Each header is checked
// before its payload is taken on, with the same refusals the client has always made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "netserver/records.h"

namespace mmr::client {

class RecordFramer {
public:
    // One whole record. Returns false to stop: nothing more is framed.
    using RecordFn = std::function<bool(const MmrCommandHeader&, std::span<const uint8_t>)>;

    // Frames `bytes`, calling `on_record` for each record they complete. false when a header
    // is refused (the cause in *error, *fatal true), the payload cannot be held (likewise),
    // or `on_record` said stop (*fatal false). Once false, every later call is false too.
    bool Push(std::span<const uint8_t> bytes, const RecordFn& on_record, std::string* error,
              bool* fatal);

    // The stream has ended. false with the cause when it ended inside a record.
    bool Finish(std::string* error) const;

    // Bytes of the record under way (header or payload) taken on so far.
    size_t Pending() const { return header_fill_ + payload_fill_; }

private:
    uint8_t header_[kMmrCommandHeaderSize] = {};
    size_t header_fill_ = 0;
    bool in_payload_ = false;
    MmrCommandHeader current_{};
    std::vector<uint8_t> payload_;
    size_t payload_fill_ = 0;
    bool stopped_ = false;
};

}  // namespace mmr::client

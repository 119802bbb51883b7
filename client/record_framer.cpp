/*
 * Push alternates between filling a header and filling its payload, with both fill counts kept in
 * the object, so a record cut at any byte resumes on the next call. A whole record goes to the
 * callback, and filling starts over with the next header. A refused header, a failed allocation or
 * a callback's stop sets stopped_ for good.
 */
#include "client/record_framer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "client/catalog.h"
#include "client/command_view.h"

namespace mmr::client {

bool RecordFramer::Push(std::span<const uint8_t> bytes, const RecordFn& on_record,
                        std::string* error, bool* fatal) {
    *fatal = false;
    if (stopped_)
        return false;
    while (!bytes.empty()) {
        if (!in_payload_) {
            const size_t n = std::min(bytes.size(), sizeof header_ - header_fill_);
            std::memcpy(header_ + header_fill_, bytes.data(), n);
            header_fill_ += n;
            bytes = bytes.subspan(n);
            if (header_fill_ < sizeof header_)
                break;
            current_ = MmrDecodeCommandHeader(header_);
            if (!CheckCommandHeader(current_, error)) {
                stopped_ = true;
                *fatal = true;
                return false;
            }
            try {
                payload_.resize(static_cast<size_t>(current_.payloadLength));
            } catch (const std::bad_alloc&) {
                *error = std::string(CommandNameOrUnknown(current_.commandId)) +
                         ": no memory for its " + std::to_string(current_.payloadLength) +
                         " payload bytes";
                stopped_ = true;
                *fatal = true;
                return false;
            }
            payload_fill_ = 0;
            in_payload_ = true;
        }
        // Reached in the same pass as the header's last byte, so a record without payload is
        // delivered even when the chunk ends there. After its header, a 4000-byte payload in
        // 1600-byte chunks takes 1600, 1600, then 800; the 800 left over begin the next header.
        const size_t n = std::min(bytes.size(), payload_.size() - payload_fill_);
        if (n > 0)
            std::memcpy(payload_.data() + payload_fill_, bytes.data(), n);
        payload_fill_ += n;
        bytes = bytes.subspan(n);
        if (payload_fill_ < payload_.size())
            break;
        // Reset before the callback, so Pending is 0 during it. payload_ is reused by the next
        // record, so the span passed on must not be kept.
        header_fill_ = 0;
        in_payload_ = false;
        payload_fill_ = 0;
        if (!on_record(current_, payload_)) {
            stopped_ = true;
            return false;
        }
    }
    return true;
}

bool RecordFramer::Finish(std::string* error) const {
    // After a stop the cause is already known to Push's caller, so a half-taken record is no new
    // error.
    if (stopped_ || (header_fill_ == 0 && !in_payload_))
        return true;
    if (!in_payload_) {
        *error = "connection ended after " + std::to_string(header_fill_) + " of " +
                 std::to_string(kMmrCommandHeaderSize) + " command header bytes";
        return false;
    }
    *error = std::string(CommandNameOrUnknown(current_.commandId)) + " announced " +
             std::to_string(payload_.size()) + " payload bytes, " + std::to_string(payload_fill_) +
             " came before the connection ended";
    return false;
}

}  // namespace mmr::client

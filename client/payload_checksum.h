// The checksum the client logs for every AV payload, so that tests can compare what arrived
// with what was sent: FNV-1a 64 over the payload's little-endian 64-bit words, then its last
// bytes one by one. Fed in pieces, it gives the same value as over the whole payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace mmr::client {

class PayloadChecksum {
public:
    void Add(const uint8_t* data, size_t size) {
        size_t i = 0;
        if (filled_ == 0) {
            for (; i + 8 <= size; i += 8) {
                uint64_t w = 0;
                for (int b = 7; b >= 0; --b)
                    w = w << 8 | data[i + b];
                Mix(w);
            }
        }
        for (; i < size; ++i) {
            word_ |= static_cast<uint64_t>(data[i]) << (8 * filled_);
            if (++filled_ == 8) {
                Mix(word_);
                word_ = 0;
                filled_ = 0;
            }
        }
    }
    uint64_t Value() const {
        uint64_t h = hash_;
        for (size_t i = 0; i < filled_; ++i) {
            h ^= (word_ >> (8 * i)) & 0xFF;
            h *= kPrime;
        }
        return h;
    }

private:
    static constexpr uint64_t kPrime = 0x100000001B3ull;
    void Mix(uint64_t w) {
        hash_ ^= w;
        hash_ *= kPrime;
    }

    uint64_t hash_ = 0xCBF29CE484222325ull;
    uint64_t word_ = 0;
    size_t filled_ = 0;
};

// The checksum of a whole payload as the log writes it: 16 lower-case hex digits.
inline std::string PayloadChecksumText(const uint8_t* data, size_t size) {
    PayloadChecksum c;
    c.Add(data, size);
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(c.Value()));
    return buf;
}

}  // namespace mmr::client

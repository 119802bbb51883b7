// An allocator hook for the encoder that records every block it hands out by kind, and can be
// told to refuse the next allocation of a kind.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>

#include "renderer/jpeg/jpeg_allocator.h"

class CountingAllocator {
public:
    MmrJpegAllocator Hook() { return {&Allocate, &Release, this}; }

    // Blocks of this kind alive now, by address and size.
    std::map<void*, size_t> Live(MmrJpegBlock kind) const {
        std::map<void*, size_t> found;
        for (const auto& [block, entry] : live_) {
            if (entry.kind == kind)
                found.emplace(block, entry.bytes);
        }
        return found;
    }
    int allocations = 0;
    int releases = 0;
    std::optional<MmrJpegBlock> failNext;  // refused once, then cleared

private:
    struct Entry {
        MmrJpegBlock kind;
        size_t bytes;
    };
    static void* Allocate(void* context, MmrJpegBlock kind, size_t bytes) {
        auto* self = static_cast<CountingAllocator*>(context);
        if (self->failNext == kind) {
            self->failNext.reset();
            return nullptr;
        }
        void* block = std::malloc(bytes);
        self->allocations += 1;
        self->live_[block] = {kind, bytes};
        return block;
    }
    static void Release(void* context, MmrJpegBlock, void* block) {
        auto* self = static_cast<CountingAllocator*>(context);
        self->releases += 1;
        self->live_.erase(block);
        std::free(block);
    }
    std::map<void*, Entry> live_;
};

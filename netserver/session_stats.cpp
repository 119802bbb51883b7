/*
 * Keeps running totals of AV sends and command round trips per session, in a process-wide table of
 * atomics that needs no lock. MmrSessionFiguresBegin resets a slot and opens it for counting; the
 * destructors of MmrCommandFigures and MmrAvSendFigures then add what their scope measured, and
 * MmrSessionFiguresEnd traces the totals and closes the slot. A scope that ends while its session
 * is not live counts nothing.
 */
#include "netserver/session_stats.h"

#include <array>
#include <atomic>
#include <cinttypes>

#include "netserver/records.h"
#include "platform/os/trace.h"

namespace mmr {
namespace {

constexpr int kSlots = 32;  // as the server's session slots: id modulo 32

// sessionId tells whose counters these are only while live is 1. Times are in nanoseconds.
struct Slot {
    std::atomic<int32_t> sessionId{0};
    std::atomic<int32_t> live{0};
    std::atomic<uint64_t> avBytes{0}, avPackets{0}, videoSamples{0}, audioSamples{0};
    std::atomic<uint64_t> sendNs{0}, sendMaxNs{0};
    std::atomic<uint64_t> commands{0}, commandNs{0}, commandMaxNs{0}, commandsNoWait{0};
    std::atomic<uint64_t> dropped{0};
};

std::array<Slot, kSlots>& Slots() {
    static auto* slots = new std::array<Slot, kSlots>;  // never destroyed: used at exit
    return *slots;
}

// The slot counting for this session, or none.
Slot* Live(int32_t sessionId) {
    // The unsigned cast keeps a negative id inside the table: -1 becomes 4294967295, slot 31.
    Slot& s = Slots()[static_cast<uint32_t>(sessionId) % kSlots];
    // Ids 1 and 33 share slot 1, so the stored id must match too, or one session would count for
    // the other.
    return s.live.load(std::memory_order_acquire) == 1 &&
                   s.sessionId.load(std::memory_order_relaxed) == sessionId
               ? &s
               : nullptr;
}

// A failed exchange reloads `old`. With v = 5 and old = 3, another thread storing 7 ends the loop
// and 7 stays.
void Max(std::atomic<uint64_t>& m, uint64_t v) {
    uint64_t old = m.load(std::memory_order_relaxed);
    while (v > old && !m.compare_exchange_weak(old, v, std::memory_order_relaxed)) {
    }
}

uint64_t Since(std::chrono::steady_clock::time_point start) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
}

// Each load is atomic but the set is no snapshot: figures copied during a send may include its
// bytes and not yet its packet.
void Copy(const Slot& s, MmrSessionFigures* out) {
    out->sessionId = s.sessionId.load();
    out->live = s.live.load();
    out->avBytes = s.avBytes.load();
    out->avPackets = s.avPackets.load();
    out->videoSamples = s.videoSamples.load();
    out->audioSamples = s.audioSamples.load();
    out->sendNs = s.sendNs.load();
    out->sendMaxNs = s.sendMaxNs.load();
    out->commands = s.commands.load();
    out->commandNs = s.commandNs.load();
    out->commandMaxNs = s.commandMaxNs.load();
    out->commandsNoWait = s.commandsNoWait.load();
    out->dropped = s.dropped.load();
}

}  // namespace

void MmrSessionFiguresBegin(int32_t sessionId) {
    Slot& s = Slots()[static_cast<uint32_t>(sessionId) % kSlots];
    s.live.store(0, std::memory_order_release);
    for (std::atomic<uint64_t>* c :
         {&s.avBytes, &s.avPackets, &s.videoSamples, &s.audioSamples, &s.sendNs, &s.sendMaxNs,
          &s.commands, &s.commandNs, &s.commandMaxNs, &s.commandsNoWait, &s.dropped})
        c->store(0, std::memory_order_relaxed);
    s.sessionId.store(sessionId, std::memory_order_relaxed);
    // Stored last, with release: a thread that reads 1 with acquire also sees the new id and the
    // reset counters.
    s.live.store(1, std::memory_order_release);
}

void MmrSessionFiguresEnd(int32_t sessionId) {
    MmrSessionFigures f{};
    // Copied before live is cleared, as the lookup fails afterwards. A second call for the same id
    // therefore traces nothing.
    if (!MmrGetSessionFigures(sessionId, &f))
        return;
    Slots()[static_cast<uint32_t>(sessionId) % kSlots].live.store(0, std::memory_order_release);
    MmrTrace("[MmrNetworkServerImpl] session %d figures: av %" PRIu64 " bytes in %" PRIu64
             " packets (video %" PRIu64 ", audio %" PRIu64
             "), %.3f ms in sends (longest %.3f ms), "
             "%" PRIu64 " round trips in %.3f ms (longest %.3f ms), %" PRIu64
             " commands without answer, %" PRIu64 " samples dropped\n",
             sessionId, f.avBytes, f.avPackets, f.videoSamples, f.audioSamples, f.sendNs / 1e6,
             f.sendMaxNs / 1e6, f.commands, f.commandNs / 1e6, f.commandMaxNs / 1e6,
             f.commandsNoWait, f.dropped);
}

bool MmrGetSessionFigures(int32_t sessionId, MmrSessionFigures* out) {
    const Slot* s = Live(sessionId);
    if (s == nullptr)
        return false;
    Copy(*s, out);
    return true;
}

MmrCommandFigures::~MmrCommandFigures() {
    Slot* s = Live(m_sessionId);
    if (s == nullptr)
        return;
    // A command that does not wait has no round trip, so it is counted apart and adds no time.
    if (!m_waits) {
        s->commandsNoWait.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const uint64_t ns = Since(m_start);
    s->commands.fetch_add(1, std::memory_order_relaxed);
    s->commandNs.fetch_add(ns, std::memory_order_relaxed);
    Max(s->commandMaxNs, ns);
}

MmrAvSendFigures::~MmrAvSendFigures() {
    Slot* s = Live(m_sessionId);
    if (s == nullptr)
        return;
    // Time counts for failed sends too; bytes and packets only for completed ones.
    const uint64_t ns = Since(m_start);
    s->sendNs.fetch_add(ns, std::memory_order_relaxed);
    Max(s->sendMaxNs, ns);
    if (!m_sent) {
        s->dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    s->avBytes.fetch_add(m_bytes, std::memory_order_relaxed);
    s->avPackets.fetch_add(1, std::memory_order_relaxed);
    // Other types, such as END_OF_STREAM, raise avPackets alone, so it can exceed video plus
    // audio.
    if (m_packetType == VIDEO_SAMPLE)
        s->videoSamples.fetch_add(1, std::memory_order_relaxed);
    else if (m_packetType == AUDIO_SAMPLE)
        s->audioSamples.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace mmr

// Packs live slots from the front of `out` and returns how many were written: live slots 0 and 5
// fill out[0] and out[1]. Sessions beyond `max` are left out.
extern "C" int32_t MmrQuerySessionFigures(MmrSessionFigures* out, int32_t max) {
    int32_t n = 0;
    for (const auto& s : mmr::Slots()) {
        if (n >= max || out == nullptr)
            break;
        if (s.live.load(std::memory_order_acquire) == 1)
            mmr::Copy(s, &out[n++]);
    }
    return n;
}

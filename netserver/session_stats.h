// What the client link did for each session: bytes and packets written on its AV connection
// (by type), the time its streaming threads spent in SendAVData (blocked on a client that
// reads slowly), its command round trips, and the samples it could not send. Kept per
// session slot from INITIALIZE_PROXY to the session's destruction, when the trace writes
// them as one line. Counters are atomics: the two streaming threads, the control thread and
// the window thread of one session record side by side without a lock.
#pragma once

#include <chrono>
#include <cstdint>

// Plain C layout: players read it from a loaded module through MmrQuerySessionFigures,
// which the module serves in its services table (module/services.h), not as an export.
struct MmrSessionFigures {
    int32_t sessionId;
    int32_t live;             // 1 while the session is registered
    uint64_t avBytes;         // headers and payloads written
    uint64_t avPackets;       // packets written
    uint64_t videoSamples;    // VIDEO_SAMPLE packets written
    uint64_t audioSamples;    // AUDIO_SAMPLE packets written
    uint64_t sendNs;          // time inside SendAVData, all packets
    uint64_t sendMaxNs;       // the longest single SendAVData
    uint64_t commands;        // commands that waited for their answer
    uint64_t commandNs;       // their round trips, added up
    uint64_t commandMaxNs;    // the longest round trip
    uint64_t commandsNoWait;  // commands sent without waiting
    uint64_t dropped;         // SendAVData calls that sent nothing or failed
};

// Copies the figures of up to `max` live sessions to `out`; the number copied. C linkage,
// so that the module's services table can hand it to a player as a plain function.
extern "C" int32_t MmrQuerySessionFigures(MmrSessionFigures* out, int32_t max);

namespace mmr {

// The session's slot starts from zero (INITIALIZE_PROXY is about to go out).
void MmrSessionFiguresBegin(int32_t sessionId);
// Traces the session's figures and stops counting for it.
void MmrSessionFiguresEnd(int32_t sessionId);
// The figures of one session; false when it is not live.
bool MmrGetSessionFigures(int32_t sessionId, MmrSessionFigures* out);

// Times one command exchange from its construction to its end (SendCmd's scope).
class MmrCommandFigures {
public:
    MmrCommandFigures(int32_t sessionId, bool waits)
        : m_sessionId(sessionId), m_waits(waits), m_start(std::chrono::steady_clock::now()) {}
    ~MmrCommandFigures();
    MmrCommandFigures(const MmrCommandFigures&) = delete;
    MmrCommandFigures& operator=(const MmrCommandFigures&) = delete;

private:
    const int32_t m_sessionId;
    const bool m_waits;
    const std::chrono::steady_clock::time_point m_start;
};

// Times one SendAVData; a packet not marked Sent() before the end counts as dropped.
class MmrAvSendFigures {
public:
    MmrAvSendFigures(int32_t sessionId, int32_t packetType, uint64_t bytes)
        : m_sessionId(sessionId),
          m_packetType(packetType),
          m_bytes(bytes),
          m_start(std::chrono::steady_clock::now()) {}
    ~MmrAvSendFigures();
    MmrAvSendFigures(const MmrAvSendFigures&) = delete;
    MmrAvSendFigures& operator=(const MmrAvSendFigures&) = delete;
    void Sent() { m_sent = true; }

private:
    const int32_t m_sessionId;
    const int32_t m_packetType;
    const uint64_t m_bytes;
    const std::chrono::steady_clock::time_point m_start;
    bool m_sent = false;
};

}  // namespace mmr

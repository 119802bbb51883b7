// The clocked rendering core the host's renderer stand-ins share: filter state as the
// streaming thread sees it, the cue in pause, waiting for a sample's time by the graph
// clock, flushing, and EC_COMPLETE once per end of stream. The owning filter calls in from
// its Stop/Pause/Run/GetState and from its input pin; what it records of each sample stays
// with the filter, guarded by this sink's mutex.
#pragma once

#include <condition_variable>
#include <mutex>
#include <type_traits>

#include "platform/baseclasses/streams.h"

namespace mmr::host {

class ClockedSink {
public:
    // What a sample that arrives in pause does.
    enum class Cue {
        kShowAtOnce,  // presented at once as the paused picture, not again when the graph runs
        kPlayOnRun,   // completes the pause, then plays at its time once the graph runs
    };

    explicit ClockedSink(CBaseFilter* filter) : m_filter(filter) {}
    ~ClockedSink();
    ClockedSink(const ClockedSink&) = delete;
    ClockedSink& operator=(const ClockedSink&) = delete;

    // Guards this sink's state and the owner's records of what it rendered. Lock order: the
    // filter lock, then this; the streaming thread never takes the filter lock while it waits.
    std::mutex& Mutex() { return m_mutex; }
    // The owner's seeking pass-through (may be null), told of end of stream and flushes; set
    // once while the filter is built, before any streaming.
    void SetPosition(CRendererPosPassThru* position) { m_position = position; }

    // Control thread, under the filter lock. Stop comes first in the filter's Stop, so a
    // streaming thread waiting for a sample's time or in pause lets go.
    void Stop();
    // from: the filter's state before; S_FALSE while connected and still to be cued.
    HRESULT Pause(FILTER_STATE from, bool connected);
    // Keeps a reference to clock (may be null); raises EC_COMPLETE for an end of stream that
    // came while paused.
    void Run(REFERENCE_TIME tStart, IReferenceClock* clock);
    // VFW_S_STATE_INTERMEDIATE while paused, connected and still waiting for a first sample
    // (or end of stream) after dwMSecs.
    HRESULT GetState(DWORD dwMSecs, bool connected, FILTER_STATE* state);

    // Streaming thread. lock holds Mutex(); present(sample) is called under it when the
    // sample is due. Returns when the sample is rendered or dropped by a flush or a stop.
    template <typename Present>
    void Render(std::unique_lock<std::mutex>& lock, IMediaSample* sample, Cue cue,
                Present&& present) {
        using Fn = std::remove_reference_t<Present>;
        RenderLocked(
            lock, sample, cue, [](void* fn, IMediaSample* s) { (*static_cast<Fn*>(fn))(s); },
            &present);
    }
    // Ignored while flushing; the position learns that the stream ended.
    void EndOfStream();
    void BeginFlush();
    // The position's media time starts again.
    void EndFlush();

    LONG EndOfStreamCount();

private:
    void RenderLocked(std::unique_lock<std::mutex>& lock, IMediaSample* sample, Cue cue,
                      void (*present)(void*, IMediaSample*), void* context);

    CBaseFilter* const m_filter;                 // the owner, for EC_COMPLETE
    CRendererPosPassThru* m_position = nullptr;  // owned by the filter
    std::mutex m_mutex;
    std::condition_variable m_changed;
    FILTER_STATE m_state = State_Stopped;    // guarded by m_mutex
    bool m_flushing = false;                 // guarded by m_mutex
    bool m_cued = false;                     // guarded by m_mutex: a sample came in pause
    bool m_eos = false;                      // guarded by m_mutex
    bool m_completeSent = false;             // guarded by m_mutex
    REFERENCE_TIME m_runStart = 0;           // guarded by m_mutex
    IReferenceClock* m_pRunClock = nullptr;  // guarded by m_mutex; referenced
    LONG m_eosCount = 0;                     // guarded by m_mutex
};

// An input pin whose end of stream and flushes go to a ClockedSink; the filter's pin adds
// its media types and what it does with a sample.
class ClockedSinkInputPin : public CBaseInputPin {
public:
    ClockedSinkInputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                        LPCWSTR pName, ClockedSink* sink)
        : CBaseInputPin(pObjectName, pFilter, pLock, phr, pName), m_sink(sink) {}

    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

private:
    ClockedSink* const m_sink;
};

// A renderer filter built on a ClockedSink: one input pin, seeking passed upstream through
// it, the renderer flag. The derived filter makes its pin (AttachPin) and keeps its own
// interfaces and records.
class ClockedRenderer : public CBaseFilter, public IAMFilterMiscFlags {
public:
    ~ClockedRenderer() override;

    DECLARE_IUNKNOWN
    // Adds IAMFilterMiscFlags, and IMediaSeeking and IMediaPosition from the pass-through.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? m_pInput : nullptr; }

    STDMETHODIMP Stop() override;
    // S_FALSE while connected and still waiting for a first sample.
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) override;

    // IAMFilterMiscFlags
    STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

protected:
    ClockedRenderer(LPCTSTR pName, LPUNKNOWN pUnk, REFCLSID clsid, HRESULT* phr);

    // From the derived constructor: owns pin (null sets E_OUTOFMEMORY) and makes the seeking
    // pass-through on it.
    void AttachPin(ClockedSinkInputPin* pin, LPCTSTR seekingName, HRESULT* phr);
    // Under the filter lock at the end of a successful Pause; from is the state before.
    virtual void OnPause(FILTER_STATE from) { (void)from; }

    CCritSec m_csFilter;  // the filter lock, also the pin's
    ClockedSink m_sink{this};
    ClockedSinkInputPin* m_pInput = nullptr;      // owned
    CRendererPosPassThru* m_pPosition = nullptr;  // owned; aggregated with the filter
};

}  // namespace mmr::host

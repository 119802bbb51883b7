/*
 * Plays audio by waiting until each sample is due on a clocked sink, and counts what was played. A
 * sample arrives at the pin's Receive, passes the base class checks and goes to the filter's
 * Render, which gives it to the sink with a callback that updates the counters. The pin also
 * decides which wave formats may connect. The counters share the sink's mutex, so the getters can
 * be called from other threads while samples are being played.
 */
#include "platform/host/media/audio_renderer.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/host/graph/clocked_sink.h"
#include "platform/host/graph/new_object.h"
#include "platform/host/media/media_guids.h"

namespace mmr::media {
namespace {

using mmr::host::ClockedSink;

class CAudioRenderer;

class CAudioInputPin : public mmr::host::ClockedSinkInputPin {
public:
    CAudioInputPin(CAudioRenderer* renderer, CCritSec* lock, HRESULT* phr);
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    STDMETHODIMP Receive(IMediaSample* pSample) override;

private:
    CAudioRenderer* const m_renderer;
};

class CAudioRenderer : public mmr::host::ClockedRenderer, public IMmrAudioRendererInfo {
    friend class CAudioInputPin;

public:
    CAudioRenderer(LPUNKNOWN pUnk, HRESULT* phr)
        : ClockedRenderer(NAME("Audio Renderer"), pUnk, CLSID_MmrHostAudioRenderer, phr) {
        // The filter, the pin and AttachPin report through the same phr, which CreateAudioRenderer
        // then passes to QueryNewObject.
        AttachPin(new (std::nothrow) CAudioInputPin(this, &m_csFilter, phr),
                  NAME("Audio Renderer seeking"), phr);
    }

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        CheckPointer(ppv, E_POINTER);
        if (riid == IID_IMmrAudioRendererInfo)
            return GetInterface(static_cast<IMmrAudioRendererInfo*>(this), ppv);
        return ClockedRenderer::NonDelegatingQueryInterface(riid, ppv);
    }

    STDMETHODIMP_(LONG) GetSampleCount() override {
        std::lock_guard<std::mutex> lock(m_sink.Mutex());
        return m_samples;
    }
    STDMETHODIMP_(LONGLONG) GetPlayedBytes() override {
        std::lock_guard<std::mutex> lock(m_sink.Mutex());
        return m_bytes;
    }
    STDMETHODIMP GetLastSampleTime(REFERENCE_TIME* pStart) override {
        CheckPointer(pStart, E_POINTER);
        std::lock_guard<std::mutex> lock(m_sink.Mutex());
        *pStart = m_lastStart;
        // S_FALSE covers both nothing played yet and a last sample without a time; *pStart is 0 in
        // either case.
        return m_lastTimed ? S_OK : S_FALSE;
    }
    STDMETHODIMP_(LONG) GetEndOfStreamCount() override { return m_sink.EndOfStreamCount(); }

private:
    // Expects the sink's mutex to be held already. Calling one of the locking getters from here
    // would take the same non-recursive mutex twice.
    void PlayedLocked(IMediaSample* s) {
        ++m_samples;
        m_bytes += std::max<LONG>(s->GetActualDataLength(), 0);
        REFERENCE_TIME start = 0, stop = 0;
        // A sample with a start but no stop time still counts as timed, because GetTime then
        // returns a success code.
        m_lastTimed = SUCCEEDED(s->GetTime(&start, &stop));
        m_lastStart = m_lastTimed ? start : 0;
        if (m_pPosition != nullptr)
            m_pPosition->RegisterMediaTime(s);
    }

    HRESULT Render(IMediaSample* s) {
        std::unique_lock<std::mutex> lock(m_sink.Mutex());
        m_sink.Render(lock, s, ClockedSink::Cue::kPlayOnRun,
                      [this](IMediaSample* played) { PlayedLocked(played); });
        return S_OK;
    }

    // What was played; guarded by the sink's mutex.
    LONG m_samples = 0;              // guarded by m_sink.Mutex()
    LONGLONG m_bytes = 0;            // guarded by m_sink.Mutex()
    bool m_lastTimed = false;        // guarded by m_sink.Mutex()
    REFERENCE_TIME m_lastStart = 0;  // guarded by m_sink.Mutex()
};

// The sink's address can be passed on here because the pin is created in the body of the
// renderer's constructor, after its bases and members exist.
CAudioInputPin::CAudioInputPin(CAudioRenderer* renderer, CCritSec* lock, HRESULT* phr)
    : ClockedSinkInputPin(NAME("Audio Renderer input pin"), renderer, lock, phr, u"Audio Input pin",
                          &renderer->m_sink),
      m_renderer(renderer) {}

HRESULT CAudioInputPin::CheckMediaType(const CMediaType* pmt) {
    CheckPointer(pmt, E_POINTER);
    if (*pmt->Type() != MEDIATYPE_Audio || *pmt->FormatType() != FORMAT_WaveFormatEx ||
        pmt->Format() == nullptr || pmt->FormatLength() < sizeof(WAVEFORMATEX))
        return VFW_E_TYPE_NOT_ACCEPTED;
    WAVEFORMATEX wfx;
    std::memcpy(&wfx, pmt->Format(), sizeof(wfx));
    const bool pcm =
        wfx.wFormatTag == WAVE_FORMAT_PCM && (wfx.wBitsPerSample == 8 || wfx.wBitsPerSample == 16 ||
                                              wfx.wBitsPerSample == 24 || wfx.wBitsPerSample == 32);
    const bool flt = wfx.wFormatTag == WAVE_FORMAT_IEEE_FLOAT && wfx.wBitsPerSample == 32;
    // The block size must agree with the other fields: 16-bit stereo needs 2 * 16 / 8 = 4. A
    // WAVE_FORMAT_EXTENSIBLE tag is refused even if the data is PCM.
    if ((!pcm && !flt) || wfx.nChannels == 0 || wfx.nSamplesPerSec == 0 ||
        wfx.nBlockAlign != wfx.nChannels * wfx.wBitsPerSample / 8)
        return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
}

STDMETHODIMP CAudioInputPin::Receive(IMediaSample* pSample) {
    // Compares with S_OK and not FAILED, since the base class returns S_FALSE while flushing and
    // such a sample must not be played.
    HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr != S_OK)
        return hr;
    return m_renderer->Render(pSample);
}

}  // namespace

HRESULT CreateAudioRenderer(IUnknown* outer, REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    *ppv = nullptr;
    HRESULT hr = S_OK;
    // A failed allocation leaves hr at S_OK, so the null pointer is the only sign of it.
    auto* filter = new (std::nothrow) CAudioRenderer(outer, &hr);
    return mmr::host::QueryNewObject(filter, hr, riid, ppv);
}

}  // namespace mmr::media

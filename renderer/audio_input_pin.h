// CMMRAudioInputPin: the renderer's audio input. Every type proposed while the filter is
// linked goes to the client as AUDIO_FORMAT and the client's answer decides; samples are paced
// against the video input and sent unchanged; with no video input connected, its end of
// stream and flushes stand for the filter's. Seeking passes upstream through its seeking
// object.
#pragma once

#include "platform/baseclasses/streams.h"

class CTaviMMRFilter;
class CMMRAudioSeeking;

class CMMRAudioInputPin : public CBaseInputPin {
public:
    CMMRAudioInputPin(LPCTSTR pObjectName, CTaviMMRFilter* pFilter, HRESULT* phr, LPCWSTR pName);
    ~CMMRAudioInputPin() override;

    DECLARE_IUNKNOWN
    // IMediaSeeking and IMediaPosition from the seeking object, when there is one.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT SetMediaType(const CMediaType* pmt) override;

    STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;

    STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;
    STDMETHODIMP Receive(IMediaSample* pSample) override;

    bool HasSeeking() const { return m_pSeeking != nullptr; }

private:
    void Pace(IMediaSample* pSample);

    CTaviMMRFilter* const m_pMMRFilter;
    CMMRAudioSeeking* m_pSeeking = nullptr;  // owned; none when it could not be made
};

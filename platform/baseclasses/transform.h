// CTransformFilter: one input pin, one output pin, a sample in gives a sample out. The
// filter supplies the type checks, the output types, the buffer sizes and Transform; the
// pins (CTransformInputPin "XForm In", id "In"; CTransformOutputPin "XForm Out", id "Out")
// route connection, streaming and flushing through the filter's hooks.
#pragma once

#include "platform/baseclasses/filter.h"
#include "platform/baseclasses/inputpin.h"
#include "platform/baseclasses/outputpin.h"
#include "platform/baseclasses/sync.h"

class CTransformFilter;

class CTransformInputPin : public CBaseInputPin {
    friend class CTransformFilter;

public:
    CTransformInputPin(LPCTSTR pObjectName, CTransformFilter* pTransformFilter, HRESULT* phr,
                       LPCWSTR pName);

    STDMETHODIMP QueryId(LPWSTR* Id) override;  // "In"

    // Connection: the filter's hooks (CheckConnect/BreakConnect/CompleteConnect with
    // PINDIR_INPUT) around the base pin's; types by CheckInputType, and CheckTransform
    // against the output type while the output pin is connected.
    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT BreakConnect() override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    HRESULT CheckMediaType(const CMediaType* mtIn) override;
    HRESULT SetMediaType(const CMediaType* mt) override;

    // Streaming: VFW_E_NOT_CONNECTED while the output pin is unconnected, then the base
    // checks. After end of stream, samples are refused with VFW_E_SAMPLE_REJECTED_EOS until
    // a flush or a stop.
    HRESULT CheckStreaming() override;
    HRESULT Active() override;
    HRESULT Inactive() override;

    // Under the filter's m_csReceive: the base checks, then the filter's Receive/EndOfStream.
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP EndOfStream() override;
    // Under m_csFilter; VFW_E_NOT_CONNECTED unless both pins are connected. BeginFlush enters
    // flushing, then calls the filter's; EndFlush calls the filter's and, when that
    // succeeds, leaves flushing.
    STDMETHODIMP BeginFlush() override;
    STDMETHODIMP EndFlush() override;
    // Records the segment, then the filter's NewSegment.
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    CMediaType& CurrentMediaType() { return m_mt; }

protected:
    CTransformFilter* m_pTransformFilter;
    // Set by EndOfStream on the streaming thread; cleared by a flush and by each start and
    // stop, which take no receive lock for it (Stop releases a blocked upstream first).
    std::atomic<bool> m_bEndOfStream{false};
};

class CTransformOutputPin : public CBaseOutputPin {
    friend class CTransformFilter;

public:
    CTransformOutputPin(LPCTSTR pObjectName, CTransformFilter* pTransformFilter, HRESULT* phr,
                        LPCWSTR pName);
    ~CTransformOutputPin() override;

    // Adds IMediaSeeking and IMediaPosition, passed upstream through m_pInput, whatever
    // position the filter's GetPin gives that pin.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    STDMETHODIMP QueryId(LPWSTR* Id) override;  // "Out"

    // Refuses to connect before the input pin is connected (E_UNEXPECTED).
    HRESULT CheckConnect(IPin* pPin) override;
    HRESULT BreakConnect() override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override;
    // CheckTransform of the input type against this one; E_INVALIDARG with no input type.
    HRESULT CheckMediaType(const CMediaType* mtOut) override;
    HRESULT SetMediaType(const CMediaType* pmt) override;
    // The filter's types while the input pin is connected; none otherwise.
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;

    // Quality messages go to the filter's AlterQuality; S_FALSE from it passes them upstream.
    STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;

    CMediaType& CurrentMediaType() { return m_mt; }

protected:
    CTransformFilter* m_pTransformFilter;
    // The pass-through seeking object, made on first request; aggregated with this pin. A lock
    // of its own: renderers ask for it on streaming threads that hold the filter's receive
    // lock, which the filter lock must never be taken after.
    CCritSec m_csPosition;
    IUnknown* m_pPosition = nullptr;  // guarded by m_csPosition
};

class CTransformFilter : public CBaseFilter {
    friend class CTransformInputPin;
    friend class CTransformOutputPin;

public:
    CTransformFilter(LPCTSTR pName, LPUNKNOWN pUnk, REFCLSID clsid);
    ~CTransformFilter() override;

    // Two pins, created by the first GetPin: 0 input, 1 output.
    int GetPinCount() override;
    CBasePin* GetPin(int n) override;
    // "In" is the input pin, "Out" the output pin, at whatever position the filter's GetPin
    // hands them out; any other id is a pin's name.
    STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;

    // Stop: input inactive, then under m_csReceive output inactive and StopStreaming; ends
    // with m_bEOSDelivered clear. Pause: with no connected input, one end of stream
    // downstream (m_bEOSDelivered); from Stopped with both pins connected, StartStreaming
    // under m_csReceive before the pins are activated.
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;

    // Must be supplied.
    virtual HRESULT CheckInputType(const CMediaType* mtIn) = 0;
    virtual HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) = 0;
    virtual HRESULT DecideBufferSize(IMemAllocator* pAllocator, ALLOCATOR_PROPERTIES* pprop) = 0;
    virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) = 0;

    // A filter that keeps the default Receive supplies Transform: S_OK delivers the output
    // sample, S_FALSE drops it (reported once with EC_QUALITY_CHANGE).
    virtual HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut);

    // Hooks with defaults.
    virtual HRESULT StartStreaming();
    virtual HRESULT StopStreaming();
    virtual HRESULT AlterQuality(Quality q);  // S_FALSE: pass the message upstream
    virtual HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt);
    virtual HRESULT CheckConnect(PIN_DIRECTION dir, IPin* pPin);
    virtual HRESULT BreakConnect(PIN_DIRECTION dir);
    virtual HRESULT CompleteConnect(PIN_DIRECTION direction, IPin* pReceivePin);

    // Streaming, called by the input pin (m_csReceive held for Receive and EndOfStream,
    // m_csFilter for the flushes).
    virtual HRESULT Receive(IMediaSample* pSample);
    virtual HRESULT EndOfStream();  // delivers it downstream and sets m_bEOSDelivered
    virtual HRESULT BeginFlush();
    virtual HRESULT EndFlush();  // also clears m_bEOSDelivered
    virtual HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate);

protected:
    // An output sample for pSample from the output allocator, with its times, flags and
    // media times.
    virtual HRESULT InitializeOutputSample(IMediaSample* pSample, IMediaSample** ppOutSample);

    // Written by the control thread (m_csFilter) and the streaming thread (m_csReceive).
    std::atomic<bool> m_bEOSDelivered;    // end of stream has gone downstream
    std::atomic<bool> m_bSampleSkipped;   // the last Transform dropped its sample
    std::atomic<bool> m_bQualityChanged;  // EC_QUALITY_CHANGE has been raised

    CCritSec m_csFilter;   // the filter lock, also the pins' lock
    CCritSec m_csReceive;  // held while a sample or end of stream is processed

    CTransformInputPin* m_pInput;    // owned
    CTransformOutputPin* m_pOutput;  // owned
};

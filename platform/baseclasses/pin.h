// CBasePin: IPin with the platform's connection protocol (type negotiation, checks and
// hooks for the derived pin) and IQualityControl; CEnumMediaTypes enumerates the types a
// pin proposes through GetMediaType. A pin counts its references on its filter.
#pragma once

#include <atomic>

#include "platform/baseclasses/filter.h"
#include "platform/baseclasses/mediatype.h"
#include "platform/baseclasses/sync.h"

#ifndef MAX_TIME
#define MAX_TIME 0x7FFFFFFFFFFFFFFFLL
#endif

// A task-allocated copy of psz (CoTaskMemAlloc) in *ppszReturn.
HRESULT AMGetWideString(LPCWSTR psz, LPWSTR* ppszReturn);

class CBasePin : public CUnknown, public IPin, public IQualityControl {
    friend class CEnumMediaTypes;

public:
    CBasePin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
             LPCWSTR pName, PIN_DIRECTION dir);
    ~CBasePin() override;

    DECLARE_IUNKNOWN
    // IPin and IQualityControl.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    // The pin lives as long as its filter: references count on the filter.
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override;
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override;

    // IPin
    // With a complete type: that type or nothing. Otherwise the types of both pins that
    // match the partial type, the other pin's first unless m_bTryMyTypesFirst.
    STDMETHODIMP Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP Disconnect() override;
    STDMETHODIMP ConnectedTo(IPin** pPin) override;
    STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP QueryPinInfo(PIN_INFO* pInfo) override;
    STDMETHODIMP QueryDirection(PIN_DIRECTION* pPinDir) override;
    // The pin's name, as a task-allocated copy.
    STDMETHODIMP QueryId(LPWSTR* Id) override;
    // S_OK when CheckMediaType accepts the type, else S_FALSE.
    STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP EnumMediaTypes(IEnumMediaTypes** ppEnum) override;
    STDMETHODIMP QueryInternalConnections(IPin** apPin, ULONG* nPin) override;
    STDMETHODIMP EndOfStream() override;
    // Records the segment in m_tStart, m_tStop and m_dRate.
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

    // IQualityControl
    STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;
    STDMETHODIMP SetSink(IQualityControl* piqc) override;

    // Hooks for the derived pin.
    // Called by the filter when it leaves Stopped / enters Stopped / runs.
    virtual HRESULT Active();
    virtual HRESULT Inactive();  // also clears m_bRunTimeError
    virtual HRESULT Run(REFERENCE_TIME tStart);

    // Must be supplied: S_OK when the pin can take the type.
    virtual HRESULT CheckMediaType(const CMediaType* pmt) = 0;
    // Records the agreed type in m_mt.
    virtual HRESULT SetMediaType(const CMediaType* pmt);
    // A check of the other pin before a type is tried: refuses a pin of our own direction.
    virtual HRESULT CheckConnect(IPin* pPin);
    virtual HRESULT BreakConnect();
    virtual HRESULT CompleteConnect(IPin* pReceivePin);
    // The pin's proposed types, from position 0; VFW_S_NO_MORE_ITEMS past the last.
    virtual HRESULT GetMediaType(int iPosition, CMediaType* pMediaType);
    virtual LONG GetMediaTypeVersion();
    void IncrementTypeVersion();

    // Tries one complete type: checks, records it and hands it to the other pin.
    virtual HRESULT AttemptConnection(IPin* pReceivePin, const CMediaType* pmt);
    virtual HRESULT TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum);
    virtual HRESULT AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt);
    HRESULT DisconnectInternal();

    BOOL IsConnected() const { return LoadConnected() != nullptr; }
    IPin* GetConnected() { return LoadConnected(); }
    BOOL IsStopped() { return m_pFilter->m_State == State_Stopped; }
    CMediaType& CurrentMediaType() { return m_mt; }
    REFERENCE_TIME CurrentStartTime() const { return m_tStart; }
    REFERENCE_TIME CurrentStopTime() const { return m_tStop; }
    double CurrentRate() const { return m_dRate; }
    LPWSTR Name() { return m_pName; }
    BOOL CanReconnectWhenActive() const { return m_bCanReconnectWhenActive; }
    void SetReconnectWhenActive(BOOL bCanReconnect) { m_bCanReconnectWhenActive = bCanReconnect; }

private:
    // VFW_E_ALREADY_CONNECTED or VFW_E_NOT_STOPPED when no connection may be made now;
    // called with *m_pLock held.
    HRESULT CanConnectNow();
    // The steps both ends of a connection take: CheckConnect and CheckMediaType (undone by
    // BreakConnect on failure), then the pin is held as connected (*pHeld) and the type set;
    // the result is SetMediaType's. AbandonConnection lets the held pin go again.
    HRESULT BeginConnection(IPin* pPin, const CMediaType* pmt, bool* pHeld);
    void AbandonConnection();

protected:
    // m_Connected is read without the pin lock, as the platform's pins do: seeking and
    // streaming threads ask for the peer while the filter lock may be held for seconds by a
    // state change. Writers hold *m_pLock; every access goes through these two, so every
    // access is atomic. A caller that checks the peer and then uses it reads it once.
    IPin* LoadConnected() const {
        return std::atomic_ref<IPin*>(const_cast<IPin*&>(m_Connected))
            .load(std::memory_order_acquire);
    }
    void StoreConnected(IPin* pin) {
        std::atomic_ref<IPin*>(m_Connected).store(pin, std::memory_order_release);
    }

    WCHAR* m_pName;
    IPin* m_Connected;  // written under *m_pLock (StoreConnected); holds a reference
    PIN_DIRECTION m_dir;
    CCritSec* m_pLock;                  // the lock the filter gave the pin
    std::atomic<bool> m_bRunTimeError;  // set on a streaming error, cleared by Inactive
    bool m_bCanReconnectWhenActive;
    bool m_bTryMyTypesFirst;
    CBaseFilter* m_pFilter;
    IQualityControl* m_pQSink;  // no reference held
    LONG m_TypeVersion;
    CMediaType m_mt;          // guarded by *m_pLock: the connection's type
    REFERENCE_TIME m_tStart;  // the current segment
    REFERENCE_TIME m_tStop;
    double m_dRate;
};

class CEnumMediaTypes : public IEnumMediaTypes {
public:
    CEnumMediaTypes(CBasePin* pPin, CEnumMediaTypes* pEnumMediaTypes);
    virtual ~CEnumMediaTypes();

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // Each type is task-allocated; the caller frees it with DeleteMediaType.
    STDMETHODIMP Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) override;
    STDMETHODIMP Skip(ULONG cMediaTypes) override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP Clone(IEnumMediaTypes** ppEnum) override;

private:
    BOOL AreWeOutOfSync();

    std::atomic<LONG> m_cRef{1};
    int m_Position;
    CBasePin* m_pPin;  // holds a reference
    LONG m_Version;
};

// CBaseFilter: the IBaseFilter a filter gets for free — state, clock, graph membership,
// events and pin enumeration — leaving the filter to supply its pins (GetPin, GetPinCount).
// CEnumPins enumerates those pins for IBaseFilter::EnumPins.
#pragma once

#include <atomic>

#include "platform/dshow/dshow.h"
#include "platform/baseclasses/setup.h"
#include "platform/baseclasses/sync.h"

class CBasePin;

class CBaseFilter : public CUnknown, public IBaseFilter, public IAMovieSetup {
    friend class CBasePin;

public:
    CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid);
    CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid, HRESULT* phr);
    ~CBaseFilter() override;

    DECLARE_IUNKNOWN
    // IBaseFilter, IMediaFilter, IPersist, IAMovieSetup.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IPersist
    STDMETHODIMP GetClassID(CLSID* pClsID) override;

    // IMediaFilter
    STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) override;
    STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;
    STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override;
    // Stop deactivates every connected pin; Pause activates them when leaving Stopped;
    // Run records tStart, pauses first when stopped, then runs every connected pin.
    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;

    // IBaseFilter
    STDMETHODIMP EnumPins(IEnumPins** ppEnum) override;
    // Finds a pin by its name.
    STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;
    STDMETHODIMP QueryFilterInfo(FILTER_INFO* pInfo) override;
    // Records the graph and its event sink without holding references (the graph holds
    // the filter), and the name the graph gave the filter.
    STDMETHODIMP JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) override;
    STDMETHODIMP QueryVendorInfo(LPWSTR* pVendorInfo) override;

    // IAMovieSetup: S_FALSE for a filter without setup data (GetSetupData). This module's
    // filters register through their factory templates (AMovieDllRegisterServer2); a filter
    // that brings setup data of its own gets E_NOTIMPL.
    STDMETHODIMP Register() override;
    STDMETHODIMP Unregister() override;
    virtual LPAMOVIESETUP_FILTER GetSetupData() { return nullptr; }

    // Time since the start of the stream, by the filter's clock; VFW_E_NO_CLOCK without one.
    virtual HRESULT StreamTime(REFERENCE_TIME& rtStream);

    BOOL IsActive();
    BOOL IsStopped();

    // Must be supplied: the pins, numbered from 0 (no reference added).
    virtual int GetPinCount() = 0;
    virtual CBasePin* GetPin(int n) = 0;

    // Pin set version: bump it when pins come or go so enumerators notice.
    virtual LONG GetPinVersion();
    void IncrementPinVersion();

    // Raises an event to the graph; EC_COMPLETE carries this filter as its second parameter.
    HRESULT NotifyEvent(LONG EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2);
    IFilterGraph* GetFilterGraph() { return m_pGraph; }
    // Asks the graph to reconnect one of our pins (through IFilterGraph::Reconnect).
    HRESULT ReconnectPin(IPin* pPin, const AM_MEDIA_TYPE* pmt);

protected:
    // Written under *m_pLock; read without it by streaming threads, hence atomic.
    std::atomic<FILTER_STATE> m_State;
    IReferenceClock* m_pClock;  // guarded by *m_pLock; holds a reference
    REFERENCE_TIME m_tStart;    // guarded by *m_pLock: start time of the last Run
    CLSID m_clsid;
    CCritSec* m_pLock;       // the filter lock, supplied by the derived filter
    WCHAR* m_pName;          // guarded by *m_pLock: name given by JoinFilterGraph
    IFilterGraph* m_pGraph;  // guarded by *m_pLock; no reference held
    // Written under *m_pLock, read by NotifyEvent on any thread (both through atomic_ref);
    // no reference held.
    IMediaEventSink* m_pSink;
    LONG m_PinVersion;
};

class CEnumPins : public IEnumPins {
public:
    CEnumPins(CBaseFilter* pFilter, CEnumPins* pEnumPins);
    virtual ~CEnumPins();

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // VFW_E_ENUM_OUT_OF_SYNC once the filter's pins have changed; Reset resynchronises.
    STDMETHODIMP Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) override;
    STDMETHODIMP Skip(ULONG cPins) override;
    STDMETHODIMP Reset() override;
    STDMETHODIMP Clone(IEnumPins** ppEnum) override;

private:
    BOOL AreWeOutOfSync();

    std::atomic<LONG> m_cRef{1};
    int m_Position;
    int m_PinCount;
    CBaseFilter* m_pFilter;  // holds a reference
    LONG m_Version;
};

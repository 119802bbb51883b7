// Seeking objects: CPosPassThru (IMediaSeeking and IMediaPosition passed to the output pin
// connected to a given input pin, as renderers and transforms answer them),
// CRendererPosPassThru (the same, with the media time of the last sample rendered) and
// CSourceSeeking (IMediaSeeking for a source filter that keeps its own positions).
#pragma once

#include "platform/baseclasses/position.h"
#include "platform/baseclasses/sync.h"
#include "platform/com/cunknown.h"
#include "platform/dshow/dshow.h"

// Every IMediaSeeking and IMediaPosition call goes to the peer of m_pPin: VFW_E_NOT_CONNECTED
// while the pin is not connected, E_NOTIMPL when the peer lacks the interface. Subclasses may
// replace single calls (the capabilities, the rate) and keep the rest.
class CPosPassThru : public IMediaSeeking, public CMediaPosition {
public:
    // pPin is the input pin whose peer answers; it is not referenced (the pin owns this
    // object). A null pin gives E_POINTER in *phr.
    CPosPassThru(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, IPin* pPin);

    DECLARE_IUNKNOWN
    // IMediaSeeking, then CMediaPosition's (IMediaPosition, IDispatch).
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IMediaSeeking
    STDMETHODIMP GetCapabilities(DWORD* pCapabilities) override;
    STDMETHODIMP CheckCapabilities(DWORD* pCapabilities) override;
    STDMETHODIMP IsFormatSupported(const GUID* pFormat) override;
    STDMETHODIMP QueryPreferredFormat(GUID* pFormat) override;
    STDMETHODIMP GetTimeFormat(GUID* pFormat) override;
    STDMETHODIMP IsUsingTimeFormat(const GUID* pFormat) override;
    STDMETHODIMP SetTimeFormat(const GUID* pFormat) override;
    STDMETHODIMP GetDuration(LONGLONG* pDuration) override;
    STDMETHODIMP GetStopPosition(LONGLONG* pStop) override;
    // The media time of the last sample (GetMediaTime) when known, else the peer's answer.
    STDMETHODIMP GetCurrentPosition(LONGLONG* pCurrent) override;
    STDMETHODIMP ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                   const GUID* pSourceFormat) override;
    STDMETHODIMP SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                              DWORD dwStopFlags) override;
    STDMETHODIMP GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
    STDMETHODIMP GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
    STDMETHODIMP SetRate(double dRate) override;
    STDMETHODIMP GetRate(double* pdRate) override;
    STDMETHODIMP GetPreroll(LONGLONG* pllPreroll) override;

    // IMediaPosition
    STDMETHODIMP get_Duration(REFTIME* plength) override;
    STDMETHODIMP put_CurrentPosition(REFTIME llTime) override;
    STDMETHODIMP get_CurrentPosition(REFTIME* pllTime) override;
    STDMETHODIMP get_StopTime(REFTIME* pllTime) override;
    STDMETHODIMP put_StopTime(REFTIME llTime) override;
    STDMETHODIMP get_PrerollTime(REFTIME* pllTime) override;
    STDMETHODIMP put_PrerollTime(REFTIME llTime) override;
    STDMETHODIMP get_Rate(double* pdRate) override;
    STDMETHODIMP put_Rate(double dRate) override;
    STDMETHODIMP CanSeekForward(LONG* pCanSeekForward) override;
    STDMETHODIMP CanSeekBackward(LONG* pCanSeekBackward) override;

protected:
    // The peer's interfaces, referenced for the caller to release.
    virtual HRESULT GetPeer(IMediaPosition** ppMP);
    virtual HRESULT GetPeerSeeking(IMediaSeeking** ppMS);
    // The media time of the sample being rendered; E_FAIL here (not known).
    virtual HRESULT GetMediaTime(LONGLONG* pStartTime, LONGLONG* pEndTime);
    // Called after a successful seek; S_OK here.
    virtual HRESULT ForceRefresh() { return S_OK; }

    IPin* m_pPin;

private:
    template <typename Itf>
    HRESULT GetPeerInterface(REFIID iid, Itf** pp);
};

// A renderer's pass-through that remembers the media times of the sample being rendered, so
// the current position comes from what is shown rather than from upstream.
class CRendererPosPassThru : public CPosPassThru {
public:
    CRendererPosPassThru(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, IPin* pPin);

    // Takes the sample's media times; a sample without them clears the stored ones.
    HRESULT RegisterMediaTime(IMediaSample* pMediaSample);
    HRESULT RegisterMediaTime(LONGLONG StartTime, LONGLONG EndTime);
    HRESULT GetMediaTime(LONGLONG* pStartTime, LONGLONG* pEndTime) override;
    HRESULT ResetMediaTime();
    // At end of stream the current position is the stop position. The stop position is
    // asked of upstream when the position is asked for, not here: EOS runs on a streaming
    // thread that may hold an upstream filter's receive lock, and answering takes that
    // filter's own lock. A new media time or a reset ends it.
    HRESULT EOS();

private:
    CCritSec m_PositionLock;
    LONGLONG m_StartMedia = 0;  // guarded by m_PositionLock
    LONGLONG m_EndMedia = 0;    // guarded by m_PositionLock
    bool m_bReset = true;       // guarded by m_PositionLock: no media time stored
    bool m_bEOS = false;        // guarded by m_PositionLock: at end of stream
};

// IMediaSeeking for a source that keeps its own positions in TIME_FORMAT_MEDIA_TIME (the only
// format). The positions, rate and capabilities are read and written under *m_pLock; a
// change of start, stop or rate calls ChangeStart/ChangeStop/ChangeRate afterwards, without
// the lock held, so the subclass may restart its stream from there. The subclass sets
// m_rtDuration, m_rtStop and m_dwSeekingCaps to what its stream offers.
class CSourceSeeking : public IMediaSeeking, public CUnknown {
public:
    DECLARE_IUNKNOWN
    // IMediaSeeking, then CUnknown's.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    STDMETHODIMP IsFormatSupported(const GUID* pFormat) override;
    STDMETHODIMP QueryPreferredFormat(GUID* pFormat) override;
    STDMETHODIMP SetTimeFormat(const GUID* pFormat) override;
    STDMETHODIMP IsUsingTimeFormat(const GUID* pFormat) override;
    STDMETHODIMP GetTimeFormat(GUID* pFormat) override;
    STDMETHODIMP GetDuration(LONGLONG* pDuration) override;
    STDMETHODIMP GetStopPosition(LONGLONG* pStop) override;
    // The current position is the stream's to know: E_NOTIMPL here.
    STDMETHODIMP GetCurrentPosition(LONGLONG* pCurrent) override;
    STDMETHODIMP GetCapabilities(DWORD* pCapabilities) override;
    // S_OK when every asked capability is offered, S_FALSE (and *pCapabilities narrowed to
    // the offered ones) when some are, E_FAIL when none is.
    STDMETHODIMP CheckCapabilities(DWORD* pCapabilities) override;
    STDMETHODIMP ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG Source,
                                   const GUID* pSourceFormat) override;
    // Absolute, relative and (for the stop) incremental positioning; AM_SEEKING_ReturnTime
    // writes the new times back. A stop before the start, a null time with positioning asked,
    // incremental positioning of the start or an overflowing relative time is refused and
    // changes nothing.
    STDMETHODIMP SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                              DWORD dwStopFlags) override;
    STDMETHODIMP GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) override;
    // 0 to the duration.
    STDMETHODIMP GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) override;
    // A rate of 0 (or not finite) is E_INVALIDARG; a rate ChangeRate refuses is not kept.
    STDMETHODIMP SetRate(double dRate) override;
    STDMETHODIMP GetRate(double* pdRate) override;
    // No preroll: 0.
    STDMETHODIMP GetPreroll(LONGLONG* pPreroll) override;

protected:
    CSourceSeeking(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, CCritSec* pLock);

    virtual HRESULT ChangeStart() PURE;
    virtual HRESULT ChangeStop() PURE;
    virtual HRESULT ChangeRate() PURE;

    // Placeholders until the subclass knows its stream: 10 s, seekable both ways.
    REFERENCE_TIME m_rtDuration;  // guarded by *m_pLock
    REFERENCE_TIME m_rtStart;     // guarded by *m_pLock
    REFERENCE_TIME m_rtStop;      // guarded by *m_pLock
    double m_dRateSeeking;        // guarded by *m_pLock
    DWORD m_dwSeekingCaps;        // guarded by *m_pLock
    CCritSec* m_pLock;
};

namespace mmr::kit {

// Objects that seek in media time only: a null format names the one in use.
inline bool IsMediaTime(const GUID* format) {
    return format == nullptr || *format == TIME_FORMAT_MEDIA_TIME;
}
// IMediaSeeking::ConvertTimeFormat for such objects: media time to media time, else
// E_INVALIDARG.
inline HRESULT ConvertMediaTimeOnly(LONGLONG* pTarget, const GUID* pTargetFormat, LONGLONG source,
                                    const GUID* pSourceFormat) {
    if (pTarget == nullptr)
        return E_POINTER;
    if (!IsMediaTime(pTargetFormat) || !IsMediaTime(pSourceFormat))
        return E_INVALIDARG;
    *pTarget = source;
    return S_OK;
}

}  // namespace mmr::kit

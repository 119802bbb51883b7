/*
 * Lets a filter answer seeking and position requests, in two ways. CPosPassThru keeps no position
 * and forwards each request to the filter on the other side of its pin, while CRendererPosPassThru
 * adds the media times of the last registered sample so that the current position can be answered
 * locally. CSourceSeeking is the end of such a chain: it stores start, stop, duration and rate
 * under the lock it is given, and tells its subclass about changes through ChangeStart, ChangeStop
 * and ChangeRate. Those hooks run after the new value is stored and the lock released.
 */
#include "platform/baseclasses/seeking.h"

#include <cmath>

#include "platform/os/trace.h"

namespace {

// In 100-ns units, 10 * 10000000 = 100000000. The duration and the stop position both begin with
// it, so the initial range runs from 0 to 10 s and stop is not before start.
constexpr REFERENCE_TIME kPlaceholderDuration = 10 * 10000000LL;  // 10 s

using mmr::kit::IsMediaTime;

// *out = value, read under the lock.
template <typename T>
HRESULT ReadLocked(CCritSec* lock, const T& value, T* out) {
    CheckPointer(out, E_POINTER);
    // The value is passed by reference so that it is read here, with the lock held; a by-value
    // parameter would be read before the lock was taken.
    CAutoLock hold(lock);
    *out = value;
    return S_OK;
}

// base + delta, false on int64 overflow.
bool AddTime(REFERENCE_TIME base, REFERENCE_TIME delta, REFERENCE_TIME* out) {
    // The builtin returns true on overflow, hence the negation. It stores the wrapped result even
    // then, so a caller must drop *out when this returns false.
    return !__builtin_add_overflow(base, delta, out);
}

}  // namespace

// --- CPosPassThru ---

CPosPassThru::CPosPassThru(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, IPin* pPin)
    : CMediaPosition(pName, pUnk), m_pPin(pPin) {
    // The object is still built without a pin; its forwarded calls then fail with
    // VFW_E_NOT_CONNECTED.
    if (pPin == nullptr) {
        MmrTrace("CPosPassThru without a pin: E_POINTER");
        if (phr != nullptr)
            *phr = E_POINTER;
    }
}

STDMETHODIMP CPosPassThru::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    // Only IMediaSeeking is answered here; every other id is left to CMediaPosition.
    if (riid == IID_IMediaSeeking)
        return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
    return CMediaPosition::NonDelegatingQueryInterface(riid, ppv);
}

// Finds the interface on the pin connected to ours. It is looked up anew on each call and not
// cached, so a reconnected pin is followed at once. The caller owns the returned reference and
// must release it. Itf has to be the interface that iid names, because the void pointer is cast
// without a check.
template <typename Itf>
HRESULT CPosPassThru::GetPeerInterface(REFIID iid, Itf** pp) {
    CheckPointer(pp, E_POINTER);
    *pp = nullptr;
    if (m_pPin == nullptr)
        return VFW_E_NOT_CONNECTED;
    IPin* connected = nullptr;
    HRESULT hr = m_pPin->ConnectedTo(&connected);
    // A successful call that yields no pin is treated as not connected.
    if (FAILED(hr) || connected == nullptr)
        return FAILED(hr) ? hr : VFW_E_NOT_CONNECTED;
    void* itf = nullptr;
    hr = connected->QueryInterface(iid, &itf);
    // The queried interface holds its own reference, so the one ConnectedTo gave on the pin is
    // dropped whether or not the query worked.
    connected->Release();
    // Whatever the query's own error was, the caller sees E_NOTIMPL, which tells a missing
    // interface apart from a missing connection.
    if (FAILED(hr) || itf == nullptr)
        return E_NOTIMPL;
    *pp = static_cast<Itf*>(itf);
    return S_OK;
}

HRESULT CPosPassThru::GetPeer(IMediaPosition** ppMP) {
    return GetPeerInterface(IID_IMediaPosition, ppMP);
}

HRESULT CPosPassThru::GetPeerSeeking(IMediaSeeking** ppMS) {
    return GetPeerInterface(IID_IMediaSeeking, ppMS);
}

// Failure here means that no time is known locally, which sends the position getters on to the
// peer.
HRESULT CPosPassThru::GetMediaTime(LONGLONG*, LONGLONG*) {
    return E_FAIL;
}

// Runs `call` on the peer's IMediaSeeking, or gives the reason there is none.
#define MMR_PASS_SEEKING(call)                 \
    do {                                       \
        IMediaSeeking* pMS = nullptr;          \
        HRESULT hrPeer = GetPeerSeeking(&pMS); \
        if (FAILED(hrPeer))                    \
            return hrPeer;                     \
        hrPeer = pMS->call;                    \
        pMS->Release();                        \
        return hrPeer;                         \
    } while (0)

// The same for IMediaPosition. Both macros return from the enclosing method on every path, so
// nothing written after them would run, and both release the peer before returning.
#define MMR_PASS_POSITION(call)         \
    do {                                \
        IMediaPosition* pMP = nullptr;  \
        HRESULT hrPeer = GetPeer(&pMP); \
        if (FAILED(hrPeer))             \
            return hrPeer;              \
        hrPeer = pMP->call;             \
        pMP->Release();                 \
        return hrPeer;                  \
    } while (0)

// The forwarding methods do not check their arguments; the peer sees them as given and its result
// comes back unchanged. Without a peer the lookup error is returned and the outputs stay
// unwritten.
STDMETHODIMP CPosPassThru::GetCapabilities(DWORD* pCapabilities) {
    MMR_PASS_SEEKING(GetCapabilities(pCapabilities));
}
STDMETHODIMP CPosPassThru::CheckCapabilities(DWORD* pCapabilities) {
    MMR_PASS_SEEKING(CheckCapabilities(pCapabilities));
}
STDMETHODIMP CPosPassThru::IsFormatSupported(const GUID* pFormat) {
    MMR_PASS_SEEKING(IsFormatSupported(pFormat));
}
STDMETHODIMP CPosPassThru::QueryPreferredFormat(GUID* pFormat) {
    MMR_PASS_SEEKING(QueryPreferredFormat(pFormat));
}
STDMETHODIMP CPosPassThru::GetTimeFormat(GUID* pFormat) {
    MMR_PASS_SEEKING(GetTimeFormat(pFormat));
}
STDMETHODIMP CPosPassThru::IsUsingTimeFormat(const GUID* pFormat) {
    MMR_PASS_SEEKING(IsUsingTimeFormat(pFormat));
}
STDMETHODIMP CPosPassThru::SetTimeFormat(const GUID* pFormat) {
    MMR_PASS_SEEKING(SetTimeFormat(pFormat));
}
STDMETHODIMP CPosPassThru::GetDuration(LONGLONG* pDuration) {
    MMR_PASS_SEEKING(GetDuration(pDuration));
}
STDMETHODIMP CPosPassThru::GetStopPosition(LONGLONG* pStop) {
    MMR_PASS_SEEKING(GetStopPosition(pStop));
}
STDMETHODIMP CPosPassThru::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat,
                                             LONGLONG Source, const GUID* pSourceFormat) {
    MMR_PASS_SEEKING(ConvertTimeFormat(pTarget, pTargetFormat, Source, pSourceFormat));
}
STDMETHODIMP CPosPassThru::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
    MMR_PASS_SEEKING(GetPositions(pCurrent, pStop));
}
STDMETHODIMP CPosPassThru::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) {
    MMR_PASS_SEEKING(GetAvailable(pEarliest, pLatest));
}
STDMETHODIMP CPosPassThru::SetRate(double dRate) {
    MMR_PASS_SEEKING(SetRate(dRate));
}
STDMETHODIMP CPosPassThru::GetRate(double* pdRate) {
    MMR_PASS_SEEKING(GetRate(pdRate));
}
STDMETHODIMP CPosPassThru::GetPreroll(LONGLONG* pllPreroll) {
    MMR_PASS_SEEKING(GetPreroll(pllPreroll));
}

STDMETHODIMP CPosPassThru::GetCurrentPosition(LONGLONG* pCurrent) {
    CheckPointer(pCurrent, E_POINTER);
    LONGLONG start = 0;
    // A locally known time wins over the peer's. Only the start is wanted, so GetMediaTime has to
    // accept a null end.
    if (SUCCEEDED(GetMediaTime(&start, nullptr))) {
        *pCurrent = start;
        return S_OK;
    }
    MMR_PASS_SEEKING(GetCurrentPosition(pCurrent));
}

// Written out instead of using the macro, which would return before ForceRefresh could run. The
// refresh happens only when the peer accepted the new positions.
STDMETHODIMP CPosPassThru::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                                        DWORD dwStopFlags) {
    IMediaSeeking* pMS = nullptr;
    HRESULT hr = GetPeerSeeking(&pMS);
    if (FAILED(hr))
        return hr;
    hr = pMS->SetPositions(pCurrent, dwCurrentFlags, pStop, dwStopFlags);
    pMS->Release();
    if (SUCCEEDED(hr))
        ForceRefresh();
    return hr;
}

STDMETHODIMP CPosPassThru::get_Duration(REFTIME* plength) {
    MMR_PASS_POSITION(get_Duration(plength));
}
STDMETHODIMP CPosPassThru::get_StopTime(REFTIME* pllTime) {
    MMR_PASS_POSITION(get_StopTime(pllTime));
}
STDMETHODIMP CPosPassThru::put_StopTime(REFTIME llTime) {
    MMR_PASS_POSITION(put_StopTime(llTime));
}
STDMETHODIMP CPosPassThru::get_PrerollTime(REFTIME* pllTime) {
    MMR_PASS_POSITION(get_PrerollTime(pllTime));
}
STDMETHODIMP CPosPassThru::put_PrerollTime(REFTIME llTime) {
    MMR_PASS_POSITION(put_PrerollTime(llTime));
}
STDMETHODIMP CPosPassThru::get_Rate(double* pdRate) {
    MMR_PASS_POSITION(get_Rate(pdRate));
}
STDMETHODIMP CPosPassThru::put_Rate(double dRate) {
    MMR_PASS_POSITION(put_Rate(dRate));
}
STDMETHODIMP CPosPassThru::CanSeekForward(LONG* pCanSeekForward) {
    MMR_PASS_POSITION(CanSeekForward(pCanSeekForward));
}
STDMETHODIMP CPosPassThru::CanSeekBackward(LONG* pCanSeekBackward) {
    MMR_PASS_POSITION(CanSeekBackward(pCanSeekBackward));
}

STDMETHODIMP CPosPassThru::get_CurrentPosition(REFTIME* pllTime) {
    CheckPointer(pllTime, E_POINTER);
    LONGLONG start = 0;
    // As in GetCurrentPosition, but the integer time has to be converted to REFTIME, a double in
    // seconds.
    if (SUCCEEDED(GetMediaTime(&start, nullptr))) {
        *pllTime = mmr::kit::UnitsToRefTime(start);
        return S_OK;
    }
    MMR_PASS_POSITION(get_CurrentPosition(pllTime));
}

// Follows the same pattern as SetPositions: forward, release the peer, then refresh on success
// only.
STDMETHODIMP CPosPassThru::put_CurrentPosition(REFTIME llTime) {
    IMediaPosition* pMP = nullptr;
    HRESULT hr = GetPeer(&pMP);
    if (FAILED(hr))
        return hr;
    hr = pMP->put_CurrentPosition(llTime);
    pMP->Release();
    if (SUCCEEDED(hr))
        ForceRefresh();
    return hr;
}

#undef MMR_PASS_SEEKING
#undef MMR_PASS_POSITION

// --- CRendererPosPassThru ---

CRendererPosPassThru::CRendererPosPassThru(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, IPin* pPin)
    : CPosPassThru(pName, pUnk, phr, pPin) {}

HRESULT CRendererPosPassThru::RegisterMediaTime(IMediaSample* pMediaSample) {
    CheckPointer(pMediaSample, E_POINTER);
    LONGLONG start = 0;
    LONGLONG end = 0;
    // A sample without media times clears the earlier ones instead of leaving them in place, since
    // they would describe older data. Position requests then go to the peer until a sample with
    // times arrives.
    if (FAILED(pMediaSample->GetMediaTime(&start, &end)))
        return ResetMediaTime();
    return RegisterMediaTime(start, end);
}

HRESULT CRendererPosPassThru::RegisterMediaTime(LONGLONG StartTime, LONGLONG EndTime) {
    CAutoLock lock(&m_PositionLock);
    m_StartMedia = StartTime;
    m_EndMedia = EndTime;
    m_bReset = false;
    // New data means the stream is running again, so the end-of-stream state is left here as well.
    m_bEOS = false;
    return S_OK;
}

// Gives the registered times while the stream runs, the peer's stop position once it has ended,
// and E_FAIL when neither is known. On failure the outputs are not written.
HRESULT CRendererPosPassThru::GetMediaTime(LONGLONG* pStartTime, LONGLONG* pEndTime) {
    CheckPointer(pStartTime, E_POINTER);
    {
        CAutoLock lock(&m_PositionLock);
        // End of stream is tested before the reset flag, so a stream that ended without
        // registering any sample still reports the stop position. For example, with a last sample
        // of 0 to 333333 and a peer stop of 100000000, both outputs become 100000000 after EOS.
        if (!m_bEOS) {
            if (m_bReset)
                return E_FAIL;
            *pStartTime = m_StartMedia;
            if (pEndTime != nullptr)
                *pEndTime = m_EndMedia;
            return S_OK;
        }
    }
    // Upstream answers outside our lock. Without a stop position nothing is known.
    LONGLONG stop = 0;
    if (FAILED(GetStopPosition(&stop)))
        return E_FAIL;
    *pStartTime = stop;
    if (pEndTime != nullptr)
        *pEndTime = stop;
    return S_OK;
}

HRESULT CRendererPosPassThru::ResetMediaTime() {
    CAutoLock lock(&m_PositionLock);
    m_StartMedia = 0;
    m_EndMedia = 0;
    // The zeroes alone would look like a valid position at the start of the stream; this flag is
    // what makes GetMediaTime fail.
    m_bReset = true;
    m_bEOS = false;
    return S_OK;
}

HRESULT CRendererPosPassThru::EOS() {
    CAutoLock lock(&m_PositionLock);
    // The registered times are kept but no longer used; registering or resetting the times ends
    // this state.
    m_bEOS = true;
    return S_OK;
}

// --- CSourceSeeking ---

CSourceSeeking::CSourceSeeking(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT*, CCritSec* pLock)
    : CUnknown(pName, pUnk),
      m_rtDuration(kPlaceholderDuration),
      m_rtStart(0),
      m_rtStop(kPlaceholderDuration),
      m_dRateSeeking(1.0),
      m_dwSeekingCaps(AM_SEEKING_CanSeekForwards | AM_SEEKING_CanSeekBackwards |
                      AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanGetStopPos |
                      AM_SEEKING_CanGetDuration),
      m_pLock(pLock) {}

STDMETHODIMP CSourceSeeking::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    // Subclasses that add interfaces should pass unknown ids on to this method, or IMediaSeeking
    // is no longer found.
    if (riid == IID_IMediaSeeking)
        return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CSourceSeeking::IsFormatSupported(const GUID* pFormat) {
    CheckPointer(pFormat, E_POINTER);
    // Media time is the one format handled, so the format methods keep no state. An unknown format
    // gives S_FALSE when asked about here, but an error when set.
    return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}

STDMETHODIMP CSourceSeeking::QueryPreferredFormat(GUID* pFormat) {
    CheckPointer(pFormat, E_POINTER);
    *pFormat = TIME_FORMAT_MEDIA_TIME;
    return S_OK;
}

STDMETHODIMP CSourceSeeking::SetTimeFormat(const GUID* pFormat) {
    CheckPointer(pFormat, E_POINTER);
    // Nothing is stored, because the accepted format is already the one in use.
    return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : E_INVALIDARG;
}

STDMETHODIMP CSourceSeeking::IsUsingTimeFormat(const GUID* pFormat) {
    CheckPointer(pFormat, E_POINTER);
    return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}

STDMETHODIMP CSourceSeeking::GetTimeFormat(GUID* pFormat) {
    CheckPointer(pFormat, E_POINTER);
    *pFormat = TIME_FORMAT_MEDIA_TIME;
    return S_OK;
}

STDMETHODIMP CSourceSeeking::GetDuration(LONGLONG* pDuration) {
    return ReadLocked(m_pLock, m_rtDuration, pDuration);
}

STDMETHODIMP CSourceSeeking::GetStopPosition(LONGLONG* pStop) {
    return ReadLocked(m_pLock, m_rtStop, pStop);
}

STDMETHODIMP CSourceSeeking::GetCurrentPosition(LONGLONG* pCurrent) {
    CheckPointer(pCurrent, E_POINTER);
    // The playing position is not tracked here, and the capabilities set in the constructor
    // accordingly leave out the one for getting the current position.
    return E_NOTIMPL;
}

STDMETHODIMP CSourceSeeking::GetCapabilities(DWORD* pCapabilities) {
    return ReadLocked(m_pLock, m_dwSeekingCaps, pCapabilities);
}

STDMETHODIMP CSourceSeeking::CheckCapabilities(DWORD* pCapabilities) {
    CheckPointer(pCapabilities, E_POINTER);
    DWORD offered = 0;
    // Through GetCapabilities, so a subclass that replaces it is checked against its answer.
    HRESULT hr = GetCapabilities(&offered);
    if (FAILED(hr))
        return hr;
    // Asking for nothing also ends here, as 0 & offered equals 0. Otherwise the request is cut to
    // what is offered: S_FALSE when some bits remain, E_FAIL when none do. With the default set,
    // asking for absolute seeking and the current position leaves only absolute seeking and gives
    // S_FALSE.
    if ((*pCapabilities & offered) == *pCapabilities)
        return S_OK;
    *pCapabilities &= offered;
    return *pCapabilities != 0 ? S_FALSE : E_FAIL;
}

STDMETHODIMP CSourceSeeking::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat,
                                               LONGLONG Source, const GUID* pSourceFormat) {
    return mmr::kit::ConvertMediaTimeOnly(pTarget, pTargetFormat, Source, pSourceFormat);
}

STDMETHODIMP CSourceSeeking::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                                          DWORD dwStopFlags) {
    // The mask separates how a position is given from modifiers such as AM_SEEKING_ReturnTime,
    // which are tested on the full flags further down.
    const DWORD startBits = dwCurrentFlags & AM_SEEKING_PositioningBitsMask;
    const DWORD stopBits = dwStopFlags & AM_SEEKING_PositioningBitsMask;
    // Incremental positioning is relative to the new start, so only the stop can use it.
    if (startBits == AM_SEEKING_IncrementalPositioning) {
        MmrTrace("SetPositions: incremental positioning of the start: E_INVALIDARG");
        return E_INVALIDARG;
    }
    // A pointer may be null only for a position that is not being changed.
    if ((startBits != AM_SEEKING_NoPositioning && pCurrent == nullptr) ||
        (stopBits != AM_SEEKING_NoPositioning && pStop == nullptr))
        return E_POINTER;
    {
        CAutoLock lock(m_pLock);
        // The new range is worked out in locals, so each early return below leaves the stored
        // range as it was.
        REFERENCE_TIME start = m_rtStart;
        REFERENCE_TIME stop = m_rtStop;
        if (startBits == AM_SEEKING_AbsolutePositioning)
            start = *pCurrent;
        else if (startBits == AM_SEEKING_RelativePositioning &&
                 !AddTime(m_rtStart, *pCurrent, &start))
            return E_INVALIDARG;
        // A relative stop counts from the old stop, an incremental one from the new start, which
        // is why the start is settled first. Moving the start to 20000000 with an incremental stop
        // of 30000000 gives a stop of 50000000.
        if (stopBits == AM_SEEKING_AbsolutePositioning)
            stop = *pStop;
        else if (stopBits == AM_SEEKING_RelativePositioning && !AddTime(m_rtStop, *pStop, &stop))
            return E_INVALIDARG;
        else if (stopBits == AM_SEEKING_IncrementalPositioning && !AddTime(start, *pStop, &stop))
            return E_INVALIDARG;
        // Tested on the final pair, even if only one side was given: with the stop at 100000000,
        // moving just the start to 120000000 is refused. Equal positions are allowed and give an
        // empty range.
        if (stop < start) {
            MmrTrace("SetPositions: stop before start: E_INVALIDARG");
            return E_INVALIDARG;
        }
        m_rtStart = start;
        m_rtStop = stop;
        // The caller gets the absolute position back, which overwrites a relative offset passed in
        // the same variable. It also works without positioning, as a way to read the stored value.
        if ((dwCurrentFlags & AM_SEEKING_ReturnTime) != 0 && pCurrent != nullptr)
            *pCurrent = start;
        if ((dwStopFlags & AM_SEEKING_ReturnTime) != 0 && pStop != nullptr)
            *pStop = stop;
    }
    // The lock has been released by now, so a hook can wait for another thread that needs it. The
    // stop hook runs first, and both run even if the first fails.
    HRESULT hr = S_OK;
    if (stopBits != AM_SEEKING_NoPositioning)
        hr = ChangeStop();
    if (startBits != AM_SEEKING_NoPositioning) {
        const HRESULT hrStart = ChangeStart();
        // The first failure is the one reported; a later result must not hide it.
        if (SUCCEEDED(hr))
            hr = hrStart;
    }
    return hr;
}

// Either pointer may be null. The current value is the start of the selected range, not the place
// being played, and both values are read under one lock so that they belong together.
STDMETHODIMP CSourceSeeking::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
    CAutoLock lock(m_pLock);
    if (pCurrent != nullptr)
        *pCurrent = m_rtStart;
    if (pStop != nullptr)
        *pStop = m_rtStop;
    return S_OK;
}

STDMETHODIMP CSourceSeeking::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) {
    CAutoLock lock(m_pLock);
    if (pEarliest != nullptr)
        *pEarliest = 0;
    // The whole duration counts as available, whatever range is selected.
    if (pLatest != nullptr)
        *pLatest = m_rtDuration;
    return S_OK;
}

STDMETHODIMP CSourceSeeking::SetRate(double dRate) {
    // Zero, infinities and NaN are refused before anything is stored. Negative rates pass this
    // test, so a subclass that cannot play backwards has to refuse them in ChangeRate.
    if (dRate == 0.0 || !std::isfinite(dRate)) {
        MmrTrace("SetRate(%g): E_INVALIDARG", dRate);
        return E_INVALIDARG;
    }
    double previous;
    {
        CAutoLock lock(m_pLock);
        previous = m_dRateSeeking;
        // Stored before the hook runs, so that ChangeRate can read the new rate from the member.
        m_dRateSeeking = dRate;
    }
    const HRESULT hr = ChangeRate();
    if (FAILED(hr)) {
        CAutoLock lock(m_pLock);
        // The lock was free during the hook, so another caller may have set a rate meanwhile. If
        // 2.0 replaced 1.0 and failed, 1.0 comes back only while 2.0 is still stored; a 0.5 set in
        // between stays.
        if (m_dRateSeeking == dRate)
            m_dRateSeeking = previous;
    }
    return hr;
}

STDMETHODIMP CSourceSeeking::GetRate(double* pdRate) {
    return ReadLocked(m_pLock, m_dRateSeeking, pdRate);
}

STDMETHODIMP CSourceSeeking::GetPreroll(LONGLONG* pPreroll) {
    CheckPointer(pPreroll, E_POINTER);
    *pPreroll = 0;
    return S_OK;
}

// Seeking through the graph: IMediaSeeking passed to the renderers that offer it (else to
// the other filters that do), and
// IMediaPosition over it in seconds. The current position is the graph's own: where the
// last seek put stream time 0, plus the stream time since.
#include <cmath>
#include <cstdint>

#include "platform/host/graph/filter_graph.h"
#include "platform/host/graph/pin_util.h"

namespace mmr::host {
namespace {

using mmr::kit::IsMediaTime;

// Drops the reference each pointer got from QueryInterface, then empties the list so that a second
// call would release nothing twice.
void ReleaseAll(std::vector<IMediaSeeking*>& seekers) {
    for (IMediaSeeking* s : seekers)
        s->Release();
    seekers.clear();
}

// Holds the seekers for a scope.
struct Seekers {
    // Owns one reference per entry. Copying a Seekers would release them twice, so it is built in
    // place from SeekersLocked and not passed on.
    std::vector<IMediaSeeking*> list;
    ~Seekers() { ReleaseAll(list); }
};

}  // namespace

// Returns the interfaces with a reference each; callers put them straight into a Seekers to have
// them released.
std::vector<IMediaSeeking*> CFilterGraph::SeekersLocked() {
    // The renderers first. A renderer whose seeking leads nowhere (its upstream pin does not
    // pass seeking on, so it cannot tell its capabilities) does not count; when none is left,
    // the other filters that can seek are asked instead.
    std::vector<IMediaSeeking*> out;
    // Pass 0 takes renderers only, pass 1 all other filters, and pass 1 runs only if pass 0 found
    // nothing.
    for (int pass = 0; pass < 2 && out.empty(); ++pass) {
        for (const Entry& e : m_filters) {
            if (IsRenderer(e.filter) != (pass == 0))
                continue;
            IMediaSeeking* s = nullptr;
            if (FAILED(e.filter->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&s))) ||
                s == nullptr)
                continue;
            DWORD caps = 0;
            if (SUCCEEDED(s->GetCapabilities(&caps)))
                out.push_back(s);
            else
                s->Release();
        }
    }
    return out;
}

STDMETHODIMP CFilterGraph::GetCapabilities(DWORD* pCapabilities) {
    CheckPointer(pCapabilities, E_POINTER);
    CAutoLock hold(&m_csGraph);
    // Declared after the lock, so the references are dropped while the lock is still held. The
    // other methods keep the same order.
    Seekers s{SeekersLocked()};
    // Starts with all bits set and keeps what every answering seeker offers: 0x0F and 0x07 give
    // 0x07. If none answers, the untouched mask must not get out, hence the 0 below.
    DWORD caps = ~0u;
    bool any = false;
    for (IMediaSeeking* m : s.list) {
        DWORD c = 0;
        if (SUCCEEDED(m->GetCapabilities(&c))) {
            caps &= c;
            any = true;
        }
    }
    *pCapabilities = any ? caps : 0;
    return any ? S_OK : E_NOTIMPL;
}

STDMETHODIMP CFilterGraph::CheckCapabilities(DWORD* pCapabilities) {
    CheckPointer(pCapabilities, E_POINTER);
    DWORD caps = 0;
    HRESULT hr = GetCapabilities(&caps);
    if (FAILED(hr))
        return hr;
    // Asking for 0x3 when only 0x1 is there returns 0x1 and S_FALSE; with no bit in common it is
    // E_FAIL. Asking for 0 succeeds, as nothing is missing.
    const DWORD asked = *pCapabilities;
    *pCapabilities = asked & caps;
    if (*pCapabilities == asked)
        return S_OK;
    return *pCapabilities != 0 ? S_FALSE : E_FAIL;
}

STDMETHODIMP CFilterGraph::IsFormatSupported(const GUID* pFormat) {
    CheckPointer(pFormat, E_POINTER);
    // Media time is the only format, so the format methods keep no state: the getters name it and
    // SetTimeFormat just accepts or refuses.
    return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}
STDMETHODIMP CFilterGraph::QueryPreferredFormat(GUID* pFormat) {
    CheckPointer(pFormat, E_POINTER);
    *pFormat = TIME_FORMAT_MEDIA_TIME;
    return S_OK;
}
STDMETHODIMP CFilterGraph::GetTimeFormat(GUID* pFormat) {
    return QueryPreferredFormat(pFormat);
}
STDMETHODIMP CFilterGraph::IsUsingTimeFormat(const GUID* pFormat) {
    CheckPointer(pFormat, E_POINTER);
    return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}
STDMETHODIMP CFilterGraph::SetTimeFormat(const GUID* pFormat) {
    CheckPointer(pFormat, E_POINTER);
    return *pFormat == TIME_FORMAT_MEDIA_TIME ? S_OK : E_INVALIDARG;
}

STDMETHODIMP CFilterGraph::GetDuration(LONGLONG* pDuration) {
    CheckPointer(pDuration, E_POINTER);
    CAutoLock hold(&m_csGraph);
    Seekers s{SeekersLocked()};
    bool any = false;
    LONGLONG longest = 0;
    for (IMediaSeeking* m : s.list) {
        LONGLONG d = 0;
        if (SUCCEEDED(m->GetDuration(&d))) {
            // The graph lasts as long as its longest stream. The first answer is taken as it is,
            // later ones only if greater.
            longest = any ? std::max(longest, d) : d;
            any = true;
        }
    }
    *pDuration = longest;
    return any ? S_OK : E_NOTIMPL;
}

STDMETHODIMP CFilterGraph::GetStopPosition(LONGLONG* pStop) {
    CheckPointer(pStop, E_POINTER);
    CAutoLock hold(&m_csGraph);
    Seekers s{SeekersLocked()};
    for (IMediaSeeking* m : s.list) {
        // The first seeker that answers speaks for the graph.
        if (SUCCEEDED(m->GetStopPosition(pStop)))
            return S_OK;
    }
    return E_NOTIMPL;
}

STDMETHODIMP CFilterGraph::GetCurrentPosition(LONGLONG* pCurrent) {
    CheckPointer(pCurrent, E_POINTER);
    CAutoLock hold(&m_csGraph);
    // Paused or stopped, or without a clock, the kept stream time is used. Running, with a base of
    // 50,000,000 units (5 s), a start time of 100,000,000 and a clock at 130,000,000, stream time
    // is 30,000,000 and the position 80,000,000 (8 s).
    REFERENCE_TIME stream = m_streamTimeAtPause;
    // The start time may still lie ahead of the clock, so negative stream time counts as 0.
    if (m_state == State_Running && m_pClock != nullptr)
        stream = std::max<REFERENCE_TIME>(0, ClockNowLocked() - m_tStart);
    LONGLONG pos = 0;
    if (__builtin_add_overflow(m_positionBase, stream, &pos))
        pos = INT64_MAX;
    LONGLONG stop = 0;
    Seekers s{SeekersLocked()};
    for (IMediaSeeking* m : s.list) {
        if (SUCCEEDED(m->GetStopPosition(&stop))) {
            // The clock runs on after the streams have ended; the position must not pass the stop
            // position with it.
            pos = std::min(pos, stop);
            break;
        }
    }
    *pCurrent = pos;
    return S_OK;
}

STDMETHODIMP CFilterGraph::ConvertTimeFormat(LONGLONG* pTarget, const GUID* pTargetFormat,
                                             LONGLONG Source, const GUID* pSourceFormat) {
    return mmr::kit::ConvertMediaTimeOnly(pTarget, pTargetFormat, Source, pSourceFormat);
}

STDMETHODIMP CFilterGraph::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                                        DWORD dwStopFlags) {
    const DWORD currentMode = dwCurrentFlags & AM_SEEKING_PositioningBitsMask;
    const DWORD stopMode = dwStopFlags & AM_SEEKING_PositioningBitsMask;
    // A pointer may be null only when its flags ask for no positioning.
    if ((currentMode != AM_SEEKING_NoPositioning && pCurrent == nullptr) ||
        (stopMode != AM_SEEKING_NoPositioning && pStop == nullptr))
        return E_POINTER;
    CAutoLock hold(&m_csGraph);
    Seekers s{SeekersLocked()};
    if (s.list.empty())
        return E_NOTIMPL;

    LONGLONG current = 0, relativeTarget = 0;
    // Read before anything moves, since a relative seek counts from where the graph was when
    // called. This takes m_csGraph a second time on the same thread, which a critical section
    // allows.
    GetCurrentPosition(&current);
    if (currentMode == AM_SEEKING_RelativePositioning &&
        __builtin_add_overflow(current, *pCurrent, &relativeTarget))
        return E_INVALIDARG;
    const bool wasRunning = m_state == State_Running;
    if (wasRunning)
        PauseLocked();

    HRESULT result = E_NOTIMPL;
    LONGLONG newCurrent = pCurrent != nullptr ? *pCurrent : 0;
    LONGLONG newStop = pStop != nullptr ? *pStop : 0;
    for (IMediaSeeking* m : s.list) {
        // Every seeker gets fresh copies, because it may write its resulting times into them;
        // otherwise the second would be sent to the first one's answer.
        LONGLONG c = pCurrent != nullptr ? *pCurrent : 0;
        LONGLONG st = pStop != nullptr ? *pStop : 0;
        HRESULT hr = m->SetPositions(pCurrent != nullptr ? &c : nullptr, dwCurrentFlags,
                                     pStop != nullptr ? &st : nullptr, dwStopFlags);
        // The first success decides the result and the times returned, even after earlier
        // failures: E_FAIL then S_OK gives S_OK. The first failure is kept only if nobody
        // succeeds.
        if (SUCCEEDED(hr) && FAILED(result)) {
            result = hr;
            newCurrent = c;
            newStop = st;
        } else if (FAILED(hr) && result == E_NOTIMPL) {
            result = hr;
        }
    }
    // Uses the caller's *pCurrent, so it must come before the returned time overwrites it below. A
    // change of the stop position alone leaves the base and the stream time as they are.
    if (SUCCEEDED(result) && currentMode != AM_SEEKING_NoPositioning) {
        if (currentMode == AM_SEEKING_AbsolutePositioning)
            m_positionBase = *pCurrent;
        else if (currentMode == AM_SEEKING_RelativePositioning)
            m_positionBase = relativeTarget;
        // Stream time starts again at 0, and so does the count of completions.
        m_streamTimeAtPause = 0;
        // In a stopped graph nothing is counted yet.
        if (m_state != State_Stopped)
            m_events.StartCounting(CountRenderersLocked());
    }
    if (SUCCEEDED(result) && (dwCurrentFlags & AM_SEEKING_ReturnTime) != 0 && pCurrent != nullptr)
        *pCurrent = newCurrent;
    if (SUCCEEDED(result) && (dwStopFlags & AM_SEEKING_ReturnTime) != 0 && pStop != nullptr)
        *pStop = newStop;
    if (wasRunning) {
        // Also done after a failed seek, so the graph does not stay paused. The start time is set
        // back by the stream time already played: after a seek that is 0 and the graph starts from
        // now; after a stop change with 30,000,000 kept and the clock at 200,000,000 it is
        // 170,000,000.
        HRESULT hr = RunLocked(ClockNowLocked() - m_streamTimeAtPause);
        if (FAILED(hr) && SUCCEEDED(result))
            result = hr;
    }
    return result;
}

STDMETHODIMP CFilterGraph::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
    // Either pointer may be null; that half is then left out.
    if (pCurrent != nullptr) {
        HRESULT hr = GetCurrentPosition(pCurrent);
        if (FAILED(hr))
            return hr;
    }
    if (pStop != nullptr)
        return GetStopPosition(pStop);
    return S_OK;
}

STDMETHODIMP CFilterGraph::GetAvailable(LONGLONG* pEarliest, LONGLONG* pLatest) {
    CAutoLock hold(&m_csGraph);
    Seekers s{SeekersLocked()};
    for (IMediaSeeking* m : s.list) {
        if (SUCCEEDED(m->GetAvailable(pEarliest, pLatest)))
            return S_OK;
    }
    return E_NOTIMPL;
}

STDMETHODIMP CFilterGraph::SetRate(double dRate) {
    // NaN, infinities and 0 are stopped here. Negative rates go through, and the seekers decide
    // about them.
    if (!std::isfinite(dRate) || dRate == 0.0)
        return E_INVALIDARG;
    CAutoLock hold(&m_csGraph);
    Seekers s{SeekersLocked()};
    HRESULT result = E_NOTIMPL;
    for (IMediaSeeking* m : s.list) {
        HRESULT hr = m->SetRate(dRate);
        // One refusal fails the call, unlike SetPositions, where one success is enough.
        if (FAILED(hr))
            return hr;
        result = hr;
    }
    return result;
}

STDMETHODIMP CFilterGraph::GetRate(double* pdRate) {
    CheckPointer(pdRate, E_POINTER);
    CAutoLock hold(&m_csGraph);
    Seekers s{SeekersLocked()};
    for (IMediaSeeking* m : s.list) {
        if (SUCCEEDED(m->GetRate(pdRate)))
            return S_OK;
    }
    *pdRate = 1.0;
    return S_OK;
}

STDMETHODIMP CFilterGraph::GetPreroll(LONGLONG* pllPreroll) {
    CheckPointer(pllPreroll, E_POINTER);
    CAutoLock hold(&m_csGraph);
    Seekers s{SeekersLocked()};
    for (IMediaSeeking* m : s.list) {
        if (SUCCEEDED(m->GetPreroll(pllPreroll)))
            return S_OK;
    }
    *pllPreroll = 0;
    return S_OK;
}

// --- IMediaPosition ----------------------------------------------------------------------

STDMETHODIMP CFilterGraph::get_Duration(REFTIME* plength) {
    CheckPointer(plength, E_POINTER);
    // Starts at 0 so that a failure still writes a defined length. The other getters in seconds do
    // the same.
    LONGLONG d = 0;
    HRESULT hr = GetDuration(&d);
    *plength = mmr::kit::UnitsToRefTime(d);
    return hr;
}

STDMETHODIMP CFilterGraph::put_CurrentPosition(REFTIME llTime) {
    LONGLONG units = 0;
    // Seconds become 100 ns units, 2.5 turning into 25,000,000; a time that cannot be converted is
    // refused before the graph is touched.
    if (!mmr::kit::RefTimeToUnits(llTime, &units))
        return E_INVALIDARG;
    return SetPositions(&units, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
}

STDMETHODIMP CFilterGraph::get_CurrentPosition(REFTIME* pllTime) {
    CheckPointer(pllTime, E_POINTER);
    LONGLONG pos = 0;
    HRESULT hr = GetCurrentPosition(&pos);
    *pllTime = mmr::kit::UnitsToRefTime(pos);
    return hr;
}

STDMETHODIMP CFilterGraph::get_StopTime(REFTIME* pllTime) {
    CheckPointer(pllTime, E_POINTER);
    LONGLONG stop = 0;
    HRESULT hr = GetStopPosition(&stop);
    *pllTime = mmr::kit::UnitsToRefTime(stop);
    return hr;
}

STDMETHODIMP CFilterGraph::put_StopTime(REFTIME llTime) {
    LONGLONG units = 0;
    if (!mmr::kit::RefTimeToUnits(llTime, &units))
        return E_INVALIDARG;
    // Only the stop moves, but a running graph is still paused and run again around it.
    return SetPositions(nullptr, AM_SEEKING_NoPositioning, &units, AM_SEEKING_AbsolutePositioning);
}

STDMETHODIMP CFilterGraph::get_PrerollTime(REFTIME* pllTime) {
    CheckPointer(pllTime, E_POINTER);
    LONGLONG preroll = 0;
    HRESULT hr = GetPreroll(&preroll);
    *pllTime = mmr::kit::UnitsToRefTime(preroll);
    return hr;
}

STDMETHODIMP CFilterGraph::put_PrerollTime(REFTIME) {
    return E_NOTIMPL;
}

STDMETHODIMP CFilterGraph::put_Rate(double dRate) {
    return SetRate(dRate);
}

STDMETHODIMP CFilterGraph::get_Rate(double* pdRate) {
    return GetRate(pdRate);
}

STDMETHODIMP CFilterGraph::CanSeekForward(LONG* pCanSeekForward) {
    CheckPointer(pCanSeekForward, E_POINTER);
    DWORD caps = 0;
    // The result is not needed: when no seeker answers, caps is 0 and the reply is OAFALSE with
    // S_OK.
    GetCapabilities(&caps);
    *pCanSeekForward = (caps & AM_SEEKING_CanSeekForwards) != 0 ? OATRUE : OAFALSE;
    return S_OK;
}

STDMETHODIMP CFilterGraph::CanSeekBackward(LONG* pCanSeekBackward) {
    CheckPointer(pCanSeekBackward, E_POINTER);
    DWORD caps = 0;
    GetCapabilities(&caps);
    *pCanSeekBackward = (caps & AM_SEEKING_CanSeekBackwards) != 0 ? OATRUE : OAFALSE;
    return S_OK;
}

}  // namespace mmr::host

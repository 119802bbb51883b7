/*
 * Answers seeking and position queries from the values of one open reply, copied into the base
 * class members at construction. A seek is checked, encoded into a fixed-size payload and sent
 * through the link; its result comes from the exchange and the client's status, and the local
 * positions are not touched. The position object has no link and works on its stored values alone.
 */
#include "common/source_seeking.h"

#include <array>

#include "platform/os/trace.h"

// --- CMMRSourceSeeking ---

CMMRSourceSeeking::CMMRSourceSeeking(LPCTSTR pName, LPUNKNOWN pOwner, HRESULT* phr, CCritSec* pLock,
                                     mmr::MmrOpenUrlReply reply, mmr::MmrNetworkServer* server,
                                     int32_t sessionId)
    : CSourceSeeking(pName, pOwner, phr, pLock), m_link(server, sessionId) {
    // Checked before CAutoLock, which would dereference the null lock. The object still exists
    // after this return, so the creator has to look at *phr.
    if (m_pLock == nullptr) {
        if (phr != nullptr)
            *phr = E_POINTER;
        return;
    }
    CAutoLock hold(m_pLock);
    m_rtDuration = reply.duration;
    m_rtStop = reply.duration;
    m_rtStart = 0;
    m_dwSeekingCaps = reply.seekingCapabilities;
}

CMMRSourceSeeking::~CMMRSourceSeeking() = default;

namespace {

// The time at `p`; 0 for a null one whose flags ask for no positioning. false: a null time
// with positioning asked.
bool TimeOrZero(const LONGLONG* p, DWORD flags, int64_t* out) {
    if (p != nullptr) {
        *out = *p;
        return true;
    }
    *out = 0;
    // The mask drops modifier bits such as AM_SEEKING_SeekToKeyFrame: flags 0x4 with a null time
    // pass as 0, while 0x1 (absolute positioning) with a null time fails.
    return (flags & AM_SEEKING_PositioningBitsMask) == AM_SEEKING_NoPositioning;
}

}  // namespace

STDMETHODIMP CMMRSourceSeeking::SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags,
                                             LONGLONG* pStop, DWORD dwStopFlags) {
    mmr::MmrSetPositions seek;
    seek.currentFlags = dwCurrentFlags;
    seek.stopFlags = dwStopFlags;
    // Both times are resolved before anything is encoded, so a bad stop time also holds back a
    // valid current time.
    if (!TimeOrZero(pCurrent, dwCurrentFlags, &seek.current) ||
        !TimeOrZero(pStop, dwStopFlags, &seek.stop)) {
        MmrTrace("SetPositions without a time to position to: E_POINTER\n");
        return E_POINTER;
    }
    MmrTrace("SetPosition = %.0f\n", static_cast<double>(seek.current));
    std::array<uint8_t, mmr::kMmrSetPositionsSize> payload{};
    seek.Encode(payload.data());
    int32_t outcome = 0;
    int32_t status = 0;
    if (!m_link.Send(mmr::SET_POSITIONS, payload, mmr::kMmrCommandWait, &outcome, &status))
        return S_OK;
    return status != 0 || outcome != mmr::kMmrOk ? E_FAIL : S_OK;
}

STDMETHODIMP CMMRSourceSeeking::SetRate(double dRate) {
    // The comparison is exact: 1.0001 is refused, and so is NaN, which equals nothing.
    return dRate == 1.0 ? S_OK : E_INVALIDARG;
}

void CMMRSourceSeeking::ClearNetworkServer() {
    m_link.Withdraw();
}

// --- CMMRSourcePosition ---

CMMRSourcePosition::CMMRSourcePosition(LPCTSTR pName, LPUNKNOWN pOwner, HRESULT* phr,
                                       CCritSec* pLock, mmr::MmrOpenUrlReply reply)
    : CSourcePosition(pName, pOwner, phr, pLock) {
    if (m_pLock == nullptr) {
        if (phr != nullptr)
            *phr = E_POINTER;
        return;
    }
    CAutoLock hold(m_pLock);
    m_Duration = reply.duration;
    m_Stop = reply.duration;
    m_Start = 0;
}

CMMRSourcePosition::~CMMRSourcePosition() = default;

STDMETHODIMP CMMRSourcePosition::CanSeekForward(LONG* pCanSeekForward) {
    CheckPointer(pCanSeekForward, E_POINTER);
    *pCanSeekForward = OATRUE;
    return S_OK;
}

STDMETHODIMP CMMRSourcePosition::CanSeekBackward(LONG* pCanSeekBackward) {
    CheckPointer(pCanSeekBackward, E_POINTER);
    *pCanSeekBackward = OAFALSE;
    return S_OK;
}

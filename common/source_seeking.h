// The URL source filter's seeking objects. The client plays the URL itself, so duration and
// capabilities are those of its OPEN_URL reply, and a seek is sent to it as SET_POSITIONS.
// CMMRSourceSeeking answers IMediaSeeking, CMMRSourcePosition IMediaPosition.
#pragma once

#include <cstdint>

#include "common/session_link.h"
#include "netserver/network_server.h"
#include "netserver/records.h"
#include "platform/baseclasses/position.h"
#include "platform/baseclasses/seeking.h"

// Duration and stop are the reply's duration, start 0, rate 1.0 and the capabilities the
// reply's, all read under the filter's state lock. They never change: SetPositions hands the
// seek to the client and leaves the positions as they are.
class CMMRSourceSeeking : public CSourceSeeking {
public:
    // pLock is the filter's state lock (none: E_POINTER in *phr); server and session id are
    // the filter's link (a null server: seeks are accepted and nothing is sent).
    CMMRSourceSeeking(LPCTSTR pName, LPUNKNOWN pOwner, HRESULT* phr, CCritSec* pLock,
                      mmr::MmrOpenUrlReply reply, mmr::MmrNetworkServer* server, int32_t sessionId);
    ~CMMRSourceSeeking() override;

    // SET_POSITIONS with the caller's values and flags as given, 8000 ms wait: S_OK when the
    // client carried it out (or without a link), E_FAIL otherwise. A null time whose flags
    // ask for no positioning goes out as 0; a null time with positioning asked is E_POINTER
    // and nothing is sent.
    STDMETHODIMP SetPositions(LONGLONG* pCurrent, DWORD dwCurrentFlags, LONGLONG* pStop,
                              DWORD dwStopFlags) override;
    // S_OK for exactly 1.0, else E_INVALIDARG; the rate stays 1.0 and nothing is sent.
    STDMETHODIMP SetRate(double dRate) override;

    // Withdraws the filter's link before the filter releases its session; waits for a seek
    // in flight.
    void ClearNetworkServer();

protected:
    HRESULT ChangeStart() override { return S_OK; }
    HRESULT ChangeStop() override { return S_OK; }
    HRESULT ChangeRate() override { return S_OK; }

private:
    mmr::MmrSessionLink m_link;
};

// Duration and stop are the reply's duration, start 0, under the filter's state lock.
// put_CurrentPosition, put_StopTime and put_Rate are only stored; nothing reaches the client.
class CMMRSourcePosition : public CSourcePosition {
public:
    // pLock is the filter's state lock (none: E_POINTER in *phr).
    CMMRSourcePosition(LPCTSTR pName, LPUNKNOWN pOwner, HRESULT* phr, CCritSec* pLock,
                       mmr::MmrOpenUrlReply reply);
    ~CMMRSourcePosition() override;

    // OATRUE.
    STDMETHODIMP CanSeekForward(LONG* pCanSeekForward) override;
    // OAFALSE, whatever the client's capabilities say.
    STDMETHODIMP CanSeekBackward(LONG* pCanSeekBackward) override;

protected:
    HRESULT ChangeStart() override { return S_OK; }
    HRESULT ChangeStop() override { return S_OK; }
    HRESULT ChangeRate() override { return S_OK; }
};

// CMMRBasicAudio: the filters' IBasicAudio. Volume and balance go to the thin client as
// SET_VOLUME and SET_BALANCE for the filter's session; while the server's speakers are muted
// the client is sent the volume for silence instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/session_link.h"
#include "netserver/network_server.h"
#include "platform/baseclasses/basicaudio.h"
#include "platform/os/mixer.h"

// Embedded in its filter and aggregated by it: the owner is the filter's IBaseFilter. The
// owner attaches the network server and session id once it has linked to the client
// (SetNetworkServer) and withdraws them before it releases its session (ClearNetworkServer).
//
// Threads: the IBasicAudio calls come from the player's threads, PollMuteState from the
// filter's tracking thread. Sends through the link are serialised; the stored values are
// single atomics.
class CMMRBasicAudio : public CBasicAudio {
public:
    // Opens the speakers' mute switch (OpenMuteControl); the mixer stays open until the
    // destructor.
    CMMRBasicAudio(LPCTSTR pName, LPUNKNOWN pOwner);
    ~CMMRBasicAudio() override;

    // IBasicAudio. No range checks: values are stored as given, then sent. Without a link
    // the value is only stored (S_OK); a non-zero status or a failed or timed-out exchange
    // gives E_FAIL and the stored value stays.
    STDMETHODIMP put_Volume(LONG lVolume) override;
    // The stored volume, also while muted.
    STDMETHODIMP get_Volume(LONG* plVolume) override;
    STDMETHODIMP put_Balance(LONG lBalance) override;
    STDMETHODIMP get_Balance(LONG* plBalance) override;

    // The link, written by the owning filter. ClearNetworkServer waits for a volume or
    // balance command in flight and returns only when none can start any more.
    void SetNetworkServer(mmr::MmrNetworkServer* server, int32_t sessionId);
    void ClearNetworkServer();

    // Sends the effective volume (-10000 while muted, else the stored one) as SET_VOLUME:
    // S_OK without a link, E_FAIL when the client refuses or the exchange fails.
    HRESULT SendVolume();
    // -1 once the mute state is final; otherwise the switch read again: 1 muted, 0 not,
    // -1 when the read fails.
    int32_t GetMuteState();
    // One round of following the mute switch, for the owner's tracking thread: nothing once
    // the state is final (-1); otherwise the switch is read and a changed state is stored and
    // followed by SendVolume. A failed read makes the state final after that one send.
    void PollMuteState();

    // The mute state as last known: -1 final, 0 not muted, 1 muted.
    int32_t MuteState() const { return m_muteState.load(); }

    static constexpr LONG kSilence = -10000;

private:
    // Finds and reads the speakers' mute switch on mixer device 0: -1 no mixer, speakers line
    // or mute switch (or the first read fails), 0 device 0 does not open, else the switch.
    int32_t OpenMuteControl();
    // -10000 while muted, else the stored volume.
    LONG EffectiveVolume() const;
    // SendVolume without its trace (put_Volume traces its own).
    HRESULT SendEffectiveVolume();

    mmr::MmrSessionLink m_link;
    std::atomic<int32_t> m_muteState{-1};
    std::atomic<int32_t> m_balance{0};
    std::atomic<int32_t> m_volume{0};
    DWORD m_muteControlId = 0;                      // written by OpenMuteControl only
    std::unique_ptr<mmr::os::MixerDevice> m_mixer;  // written by OpenMuteControl only
};

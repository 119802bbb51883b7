/*
 * Keeps a volume and a balance and passes them to a remote client, putting silence in place of the
 * volume while the local speakers are muted. Each setter stores its value first and then sends
 * through m_link, which builds the payload from the stored values under its own lock. The
 * constructor finds the mute switch, and PollMuteState later rereads it and sends the volume again
 * when the state changes. Volume and mute state are kept apart, so unmuting brings back the last
 * volume set. Mute state -1 ends the polling for good.
 */
#include "common/basic_audio.h"

#include <array>

#include "platform/os/trace.h"

namespace {

using mmr::os::MmResult;

// Trace text for a failed mute-switch query, or nullptr.
const char* MuteQueryErrorText(MmResult rc) {
    switch (rc) {
        case mmr::os::kMixerInvalidControl:
            return "The control reference is invalid.";
        case mmr::os::kMixerInvalidLine:
            return "The audio line reference is invalid.";
        case mmr::os::kMmBadDeviceId:
            return "The hmxobj parameter specifies an invalid device identifier. ";
        case mmr::os::kMmInvalidFlag:
            return "One or more flags are invalid.";
        case mmr::os::kMmInvalidHandle:
            return "The hmxobj parameter specifies an invalid handle.";
        case mmr::os::kMmInvalidParam:
            return "One or more parameters are invalid. ";
        case mmr::os::kMmNoDriver:
            return "no driver";
        default:
            return nullptr;
    }
}

// The int32 payload of SET_VOLUME and SET_BALANCE.
std::array<uint8_t, 4> Int32Payload(int32_t v) {
    std::array<uint8_t, 4> bytes{};
    // The cast keeps the two's complement bits, so -10000 is written as 0xFFFFD8F0.
    mmr::MmrPutLe32(bytes.data(), static_cast<uint32_t>(v));
    return bytes;
}

}  // namespace

CMMRBasicAudio::CMMRBasicAudio(LPCTSTR pName, LPUNKNOWN pOwner) : CBasicAudio(pName, pOwner) {
    // Called from the body because it fills m_mixer and m_muteControlId, which are declared after
    // m_muteState; in the initializer list it would run before their own initialisers.
    m_muteState.store(OpenMuteControl());
}

CMMRBasicAudio::~CMMRBasicAudio() {
    m_mixer.reset();  // mixerClose
}

int32_t CMMRBasicAudio::OpenMuteControl() {
    mmr::os::Mixer& mixer = mmr::os::GetMixer();
    const UINT devices = mixer.DeviceCount();
    MmrTrace("Total mixers present =%d", static_cast<int>(devices));
    if (devices == 0)
        return -1;
    MmResult rc = mmr::os::kMmOk;
    m_mixer = mixer.Open(0, &rc);
    // With 0 rather than -1 the first PollMuteState still runs: GetMuteState finds no mixer and
    // answers -1, and that change sends the volume once before polling stops.
    if (m_mixer == nullptr)
        return 0;
    DWORD line = 0;
    if (m_mixer->FindSpeakersLine(&line) != mmr::os::kMmOk)
        return -1;
    rc = m_mixer->FindMuteControl(line, &m_muteControlId);
    if (rc != mmr::os::kMmOk) {
        if (const char* text = MuteQueryErrorText(rc))
            MmrTrace("%s", text);
        return -1;
    }
    LONG value = 0;
    if (m_mixer->ReadSwitch(m_muteControlId, &value) != mmr::os::kMmOk)
        return -1;
    return value != 0 ? 1 : 0;
}

STDMETHODIMP CMMRBasicAudio::put_Volume(LONG lVolume) {
    MmrTrace("put_Volume %d\n", static_cast<int>(lVolume));
    // Stored before the send, because the payload is made from m_volume and not from the argument.
    // While muted, put_Volume(-600) stores -600 but sends -10000; the -600 goes out after
    // unmuting.
    m_volume.store(lVolume);
    return SendEffectiveVolume();
}

STDMETHODIMP CMMRBasicAudio::get_Volume(LONG* plVolume) {
    CheckPointer(plVolume, E_POINTER);
    *plVolume = m_volume.load();
    MmrTrace("get_Volume %d\n", static_cast<int>(*plVolume));
    return S_OK;
}

STDMETHODIMP CMMRBasicAudio::put_Balance(LONG lBalance) {
    m_balance.store(lBalance);
    MmrTrace("put_Balance %d\n", static_cast<int>(lBalance));
    int32_t outcome = 0;
    int32_t status = 0;
    // Read again under the link: of two racing calls, the value stored last goes out last.
    if (!m_link.SendBuilt(
            mmr::SET_BALANCE, [&] { return Int32Payload(m_balance.load()); }, mmr::kMmrCommandWait,
            &outcome, &status))
        return S_OK;
    return status != 0 || outcome != mmr::kMmrOk ? E_FAIL : S_OK;
}

STDMETHODIMP CMMRBasicAudio::get_Balance(LONG* plBalance) {
    CheckPointer(plBalance, E_POINTER);
    *plBalance = m_balance.load();
    return S_OK;
}

void CMMRBasicAudio::SetNetworkServer(mmr::MmrNetworkServer* server, int32_t sessionId) {
    m_link.Attach(server, sessionId);
}

void CMMRBasicAudio::ClearNetworkServer() {
    m_link.Withdraw();
}

LONG CMMRBasicAudio::EffectiveVolume() const {
    // Only state 1 silences. With -1 the stored volume is used, so a mute switch that can no
    // longer be read does not keep the client silent.
    return m_muteState.load() == 1 ? kSilence : m_volume.load();
}

HRESULT CMMRBasicAudio::SendVolume() {
    MmrTrace("putvol(NULL) v = %d", static_cast<int>(EffectiveVolume()));
    return SendEffectiveVolume();
}

HRESULT CMMRBasicAudio::SendEffectiveVolume() {
    int32_t outcome = 0;
    int32_t status = 0;
    // Made under the link: a put_Volume and a mute change racing each other leave the
    // client with the volume that fits the state both leave behind.
    if (!m_link.SendBuilt(
            mmr::SET_VOLUME, [&] { return Int32Payload(EffectiveVolume()); }, mmr::kMmrCommandWait,
            &outcome, &status))
        return S_OK;
    return status != 0 || outcome != mmr::kMmrOk ? E_FAIL : S_OK;
}

int32_t CMMRBasicAudio::GetMuteState() {
    if (m_muteState.load() < 0 || m_mixer == nullptr)
        return -1;
    LONG value = 0;
    if (m_mixer->ReadSwitch(m_muteControlId, &value) != mmr::os::kMmOk)
        return -1;
    return value != 0 ? 1 : 0;
}

void CMMRBasicAudio::PollMuteState() {
    if (m_muteState.load() < 0)
        return;
    const int32_t now = GetMuteState();
    if (now != m_muteState.load()) {
        // Must come before SendVolume, which reads the state again through EffectiveVolume: on a
        // change from 0 to 1 it then sends -10000, on 1 to 0 the stored volume.
        m_muteState.store(now);
        SendVolume();
    }
}

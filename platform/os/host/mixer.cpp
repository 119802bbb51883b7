// Host mixer: a stand-in for the speakers' mixer whose answers come from HostMixerState,
// read afresh on every query so that a change is seen by devices already open.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/os/host_stand_ins.h"
#include "platform/os/mixer.h"
#include "platform/os/platform_impl.h"

namespace mmr::os {
namespace {

// These two ids chain the calls: FindMuteControl accepts only the line id from FindSpeakersLine,
// and ReadSwitch only the control id from FindMuteControl.
constexpr DWORD kSpeakersLineId = 0xFFFF0000;
constexpr DWORD kMuteControlId = 1;

// The variable selects one scenario by exact match; unset or unrecognised text leaves the
// HostMixerState defaults.
HostMixerState FromEnvironment() {
    HostMixerState s;
    const char* env = std::getenv("MMR_MIXER");
    if (env == nullptr)
        return s;
    if (std::strcmp(env, "none") == 0)
        s.devices = 0;
    else if (std::strcmp(env, "noopen") == 0)
        s.open_result = kMmBadDeviceId;
    else if (std::strcmp(env, "nospeakers") == 0)
        s.speakers_result = kMixerInvalidLine;
    else if (std::strcmp(env, "nomute") == 0)
        s.mute_control_result = kMixerInvalidControl;
    else if (std::strcmp(env, "muted") == 0)
        s.muted = true;
    else if (std::strcmp(env, "readfails") == 0)
        s.read_result = kMmError;
    return s;
}

// Never deleted, so it remains usable by code that runs during program exit.
std::mutex& StateLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}
// The environment is read once, on first use; after that only SetHostMixerState changes the state.
HostMixerState& State() {  // guarded by StateLock()
    static HostMixerState* s = new HostMixerState(FromEnvironment());
    return *s;
}

// Holds no state of its own, so a device opened earlier follows later changes.
class HostMixerDevice : public MixerDevice {
public:
    MmResult FindSpeakersLine(DWORD* line_id) override {
        MmResult rc = GetHostMixerState().speakers_result;
        if (rc == kMmOk)
            *line_id = kSpeakersLineId;
        return rc;
    }
    MmResult FindMuteControl(DWORD line_id, DWORD* control_id) override {
        if (line_id != kSpeakersLineId)
            return kMixerInvalidLine;
        MmResult rc = GetHostMixerState().mute_control_result;
        if (rc == kMmOk)
            *control_id = kMuteControlId;
        return rc;
    }
    MmResult ReadSwitch(DWORD control_id, LONG* value) override {
        if (control_id != kMuteControlId)
            return kMixerInvalidControl;
        // One snapshot serves both fields, so the result and the mute flag belong to the same
        // moment. *value is untouched on failure.
        HostMixerState s = GetHostMixerState();
        if (s.read_result == kMmOk)
            *value = s.muted ? 1 : 0;
        return s.read_result;
    }
};

class HostMixer : public Mixer {
public:
    UINT DeviceCount() override { return GetHostMixerState().devices; }
    std::unique_ptr<MixerDevice> Open(UINT id, MmResult* result) override {
        HostMixerState s = GetHostMixerState();
        // The id is checked first: with 0 devices even id 0 gives kMmBadDeviceId, whatever
        // open_result says.
        MmResult rc = id >= s.devices ? kMmBadDeviceId : s.open_result;
        if (result != nullptr)
            *result = rc;
        if (rc != kMmOk)
            return nullptr;
        return std::make_unique<HostMixerDevice>();
    }
};

}  // namespace

// Returns a copy made under the lock, so callers can read it without locking.
HostMixerState GetHostMixerState() {
    std::lock_guard<std::mutex> g(StateLock());
    return State();
}

void SetHostMixerState(const HostMixerState& state) {
    // The whole state is replaced under the lock, so readers see either the old or the new one,
    // not a mixture.
    std::lock_guard<std::mutex> g(StateLock());
    State() = state;
}

Mixer& detail::PlatformMixer() {
    static HostMixer* mixer = new HostMixer;
    return *mixer;
}

}  // namespace mmr::os

// Host only: controls of the stand-ins for hardware the host does not have (the speakers'
// mixer). A test or a demo program changes them at run time; the environment gives the
// start values.
#pragma once

#include "platform/os/mixer.h"

namespace mmr::os {

// The host mixer. Start values from $MMR_MIXER: "none" (no device), "noopen" (device 0
// does not open), "nospeakers", "nomute" (no mute switch; MIXERR_INVALCONTROL),
// "muted", "unmuted" (the default), "readfails" (the switch is found, reading it fails).
struct HostMixerState {
    UINT devices = 1;
    MmResult open_result = kMmOk;
    MmResult speakers_result = kMmOk;
    MmResult mute_control_result = kMmOk;
    MmResult read_result = kMmOk;
    bool muted = false;
};

HostMixerState GetHostMixerState();
void SetHostMixerState(const HostMixerState& state);

}  // namespace mmr::os

// The mixer adapter: what the volume object needs of the multimedia mixer to find and read
// the speakers' mute switch. Results are MMRESULT codes at their Win32 numbers.
// Windows: mixerGetNumDevs/mixerOpen and the line, control and detail queries; host: a
// settable stand-in ($MMR_MIXER, SetHostMixerState).
#pragma once

#include <memory>

#include "platform/com/wintypes.h"

namespace mmr::os {

using MmResult = UINT;
constexpr MmResult kMmOk = 0;                    // MMSYSERR_NOERROR
constexpr MmResult kMmError = 1;                 // MMSYSERR_ERROR
constexpr MmResult kMmBadDeviceId = 2;           // MMSYSERR_BADDEVICEID
constexpr MmResult kMmInvalidHandle = 5;         // MMSYSERR_INVALHANDLE
constexpr MmResult kMmNoDriver = 6;              // MMSYSERR_NODRIVER
constexpr MmResult kMmInvalidFlag = 10;          // MMSYSERR_INVALFLAG
constexpr MmResult kMmInvalidParam = 11;         // MMSYSERR_INVALPARAM
constexpr MmResult kMixerInvalidLine = 1024;     // MIXERR_INVALLINE
constexpr MmResult kMixerInvalidControl = 1025;  // MIXERR_INVALCONTROL

// An opened mixer device; destroying it closes the device (mixerClose).
class MixerDevice {
public:
    virtual ~MixerDevice() = default;
    // The speakers' destination line (component type MIXERLINE_COMPONENTTYPE_DST_SPEAKERS).
    virtual MmResult FindSpeakersLine(DWORD* line_id) = 0;
    // That line's mute switch (one control by type MIXERCONTROL_CONTROLTYPE_MUTE).
    virtual MmResult FindMuteControl(DWORD line_id, DWORD* control_id) = 0;
    // The switch's current value: one channel, one 32-bit boolean.
    virtual MmResult ReadSwitch(DWORD control_id, LONG* value) = 0;
};

class Mixer {
public:
    virtual ~Mixer() = default;
    virtual UINT DeviceCount() = 0;
    // Opens mixer device `id` without a callback; nullptr with *result set when it fails.
    virtual std::unique_ptr<MixerDevice> Open(UINT id, MmResult* result) = 0;
};

Mixer& GetMixer();
// Test seam, as SetRegistry.
Mixer* SetMixer(Mixer* m);

}  // namespace mmr::os

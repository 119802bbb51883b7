// Windows mixer: the multimedia mixer functions, every query naming the opened handle.
#include <windows.h>
#include <mmsystem.h>

#include "platform/os/mixer.h"
#include "platform/os/platform_impl.h"

namespace mmr::os {
namespace {

// Owns an open mixer handle from construction to destruction. The queries form a chain: the line
// id from FindSpeakersLine goes into FindMuteControl, whose control id goes into ReadSwitch. Each
// writes its output only on success and otherwise leaves the caller's variable untouched.
class Win32MixerDevice : public MixerDevice {
public:
    explicit Win32MixerDevice(HMIXER h) : h_(h) {}
    ~Win32MixerDevice() override { mixerClose(h_); }

    MmResult FindSpeakersLine(DWORD* line_id) override {
        MIXERLINEA line{};
        line.cbStruct = sizeof line;
        line.dwComponentType = MIXERLINE_COMPONENTTYPE_DST_SPEAKERS;
        // MIXER_OBJECTF_HMIXER tells the call that the cast argument is an open handle and not a
        // device number. The other flag makes it search by the component type set above.
        MMRESULT rc = mixerGetLineInfoA(reinterpret_cast<HMIXEROBJ>(h_), &line,
                                        MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_COMPONENTTYPE);
        if (rc == MMSYSERR_NOERROR)
            *line_id = line.dwLineID;
        return rc;
    }

    MmResult FindMuteControl(DWORD line_id, DWORD* control_id) override {
        MIXERCONTROLA control{};
        control.cbStruct = sizeof control;
        // Holds the request, while control receives the answer through pamxctrl. With cControls at
        // 1 and cbmxctrl the size of one element, the array is that single struct.
        MIXERLINECONTROLSA controls{};
        controls.cbStruct = sizeof controls;
        controls.dwLineID = line_id;
        controls.dwControlType = MIXERCONTROL_CONTROLTYPE_MUTE;
        controls.cControls = 1;
        controls.cbmxctrl = sizeof control;
        controls.pamxctrl = &control;
        MMRESULT rc =
            mixerGetLineControlsA(reinterpret_cast<HMIXEROBJ>(h_), &controls,
                                  MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ONEBYTYPE);
        if (rc == MMSYSERR_NOERROR)
            *control_id = control.dwControlID;
        return rc;
    }

    MmResult ReadSwitch(DWORD control_id, LONG* value) override {
        MIXERCONTROLDETAILS_BOOLEAN flag{};
        MIXERCONTROLDETAILS details{};
        // The fields not set here stay zero from the initializer, among them cMultipleItems, which
        // must be 0 for a control that is not a multiple-item one.
        details.cbStruct = sizeof details;
        details.dwControlID = control_id;
        // One channel addresses the control as a whole, so a single boolean is enough for
        // paDetails whatever the line's channel count.
        details.cChannels = 1;
        details.cbDetails = sizeof flag;
        details.paDetails = &flag;
        MMRESULT rc =
            mixerGetControlDetailsA(reinterpret_cast<HMIXEROBJ>(h_), &details,
                                    MIXER_OBJECTF_HMIXER | MIXER_GETCONTROLDETAILSF_VALUE);
        if (rc == MMSYSERR_NOERROR)
            *value = flag.fValue;
        return rc;
    }

private:
    HMIXER h_;
};

class Win32Mixer : public Mixer {
public:
    UINT DeviceCount() override { return mixerGetNumDevs(); }
    std::unique_ptr<MixerDevice> Open(UINT id, MmResult* result) override {
        HMIXER h = nullptr;
        // The two zeros are the callback and its instance data, so no change notifications arrive
        // and the switch has to be read on demand.
        MMRESULT rc = mixerOpen(&h, id, 0, 0, MIXER_OBJECTF_MIXER);
        // Written on success too, so a caller that passes result can rely on it either way; null
        // is accepted.
        if (result != nullptr)
            *result = rc;
        if (rc != MMSYSERR_NOERROR)
            return nullptr;
        // From here the device object closes the handle. The failure path above has none to close.
        return std::make_unique<Win32MixerDevice>(h);
    }
};

}  // namespace

Mixer& detail::PlatformMixer() {
    // Built once at first use and not destroyed, so the reference stays valid for code that runs
    // during process exit.
    static Win32Mixer* mixer = new Win32Mixer;
    return *mixer;
}

}  // namespace mmr::os

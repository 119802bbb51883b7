/*
 * Drives the host versions of the display mode and the mixer through the outcomes their callers
 * must handle. The display depth follows an environment variable, while the mixer answers from a
 * process-wide HostMixerState. WalkMixer takes the mixer steps in order, so a state that makes one
 * step fail shows up in that step's result. The mixer tests save the state first and put it back
 * at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/os/display.h"
#include "platform/os/host_stand_ins.h"
#include "platform/os/mixer.h"

namespace {

using namespace mmr::os;

TEST(DisplayModeTest, HostDepthComesFromTheEnvironment) {
    struct Case {
        const char* env;  // nullptr: unset
        bool readable;
        DWORD bits;
    };
    // Unset counts as 32 bits. Otherwise the whole text must be a number above zero: "24bpp" is
    // refused although it starts with digits, and so is "0".
    const Case cases[] = {{nullptr, true, 32}, {"16", true, 16},   {"8", true, 8},
                          {"15", true, 15},    {"none", false, 0}, {"24bpp", false, 0},
                          {"0", false, 0}};
    for (const Case& c : cases) {
        c.env ? setenv("MMR_DISPLAY_BPP", c.env, 1) : unsetenv("MMR_DISPLAY_BPP");
        DWORD bits = 0;
        EXPECT_EQ(GetDisplayMode().CurrentBitsPerPixel(&bits), c.readable)
            << (c.env ? c.env : "unset");
        if (c.readable) {
            EXPECT_EQ(bits, c.bits) << c.env;
        }
    }
    unsetenv("MMR_DISPLAY_BPP");
}

// Walks the mixer the way the volume object does and reports the step that stopped it.
struct Walk {
    UINT devices = 0;
    // Steps that were not reached keep kMmOk, so a result other than kMmOk marks the step that
    // failed.
    MmResult open = kMmOk, line = kMmOk, control = kMmOk, read = kMmOk;
    // Neither 0 nor 1, so a switch that was not read cannot pass for unmuted or muted.
    LONG value = -1;
};
Walk WalkMixer() {
    Walk w;
    Mixer& mixer = GetMixer();
    w.devices = mixer.DeviceCount();
    if (w.devices == 0)
        return w;
    auto dev = mixer.Open(0, &w.open);
    if (!dev)
        return w;
    DWORD line = 0, control = 0;
    if ((w.line = dev->FindSpeakersLine(&line)) != kMmOk)
        return w;
    if ((w.control = dev->FindMuteControl(line, &control)) != kMmOk)
        return w;
    w.read = dev->ReadSwitch(control, &w.value);
    return w;
}

TEST(HostMixerTest, StatesGiveEveryOutcomeTheVolumeObjectHandles) {
    const HostMixerState saved = GetHostMixerState();
    // Each state departs from the defaults in one field only, which ties each outcome below to one
    // cause.
    HostMixerState none, noopen, nospeakers, nomute, muted, readfails;
    none.devices = 0;
    noopen.open_result = kMmBadDeviceId;
    nospeakers.speakers_result = kMixerInvalidLine;
    nomute.mute_control_result = kMmNoDriver;
    muted.muted = true;
    readfails.read_result = kMmError;

    SetHostMixerState(none);
    EXPECT_EQ(WalkMixer().devices, 0u);
    SetHostMixerState(noopen);
    EXPECT_EQ(WalkMixer().open, kMmBadDeviceId);
    SetHostMixerState(nospeakers);
    EXPECT_EQ(WalkMixer().line, kMixerInvalidLine);
    SetHostMixerState(nomute);
    EXPECT_EQ(WalkMixer().control, kMmNoDriver);
    SetHostMixerState(readfails);
    EXPECT_EQ(WalkMixer().read, kMmError);
    SetHostMixerState(muted);
    EXPECT_EQ(WalkMixer().value, 1);
    SetHostMixerState(HostMixerState{});
    EXPECT_EQ(WalkMixer().value, 0);
    SetHostMixerState(saved);
}

TEST(HostMixerTest, AnOpenDeviceSeesTheSwitchChange) {
    const HostMixerState saved = GetHostMixerState();
    SetHostMixerState(HostMixerState{});
    MmResult rc = kMmError;
    auto dev = GetMixer().Open(0, &rc);
    ASSERT_NE(dev, nullptr);
    DWORD line = 0, control = 0;
    ASSERT_EQ(dev->FindSpeakersLine(&line), kMmOk);
    ASSERT_EQ(dev->FindMuteControl(line, &control), kMmOk);
    LONG v = -1;
    ASSERT_EQ(dev->ReadSwitch(control, &v), kMmOk);
    EXPECT_EQ(v, 0);
    HostMixerState m;
    m.muted = true;
    // The device was opened before this change and is not reopened, so ReadSwitch must look at the
    // current state rather than at a copy taken by Open.
    SetHostMixerState(m);
    ASSERT_EQ(dev->ReadSwitch(control, &v), kMmOk);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(GetMixer().Open(1, &rc), nullptr) << "only device 0 exists";
    EXPECT_EQ(rc, kMmBadDeviceId);
    SetHostMixerState(saved);
}

}  // namespace

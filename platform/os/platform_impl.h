// The build's own adapter objects behind the Get*/Set* seams; each is defined once in host/
// or win32/. Internal to platform/os.
#pragma once

#include "platform/os/display.h"
#include "platform/os/mixer.h"
#include "platform/os/module_info.h"
#include "platform/os/registry.h"

namespace mmr::os::detail {

Registry& PlatformRegistry();
MMR_MODULE_LOCAL ModuleInfo& PlatformModuleInfo();
DisplayMode& PlatformDisplayMode();
Mixer& PlatformMixer();

}  // namespace mmr::os::detail

// The test module's factory table (g_Templates): a widget that can be created and
// registered, and a gadget whose creation fails.
#pragma once

#include <atomic>

#include "platform/baseclasses/factory.h"

namespace kit_test {

extern const CLSID CLSID_TestWidget;
extern const CLSID CLSID_TestGadget;
extern const AMOVIESETUP_FILTER kWidgetSetup;

// Objects of the widget class alive / destroyed, and calls of the creation functions.
extern std::atomic<int> g_widgetsCreated;
extern std::atomic<int> g_widgetsDestroyed;
// Init routine calls: +1 for loading, +100 for unloading.
extern std::atomic<int> g_initCalls;

}  // namespace kit_test

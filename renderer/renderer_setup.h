// The renderer's registration data, for the module's factory table and for registering the
// filter with the filter mapper: name, class id, merit 0x40000002 (far above every decoder and
// renderer), and its three pins with their media types.
#pragma once

#include "platform/baseclasses/setup.h"

extern const AMOVIESETUP_FILTER g_sudTaviMMRFilter;
// "Tavi Multimedia Redirection Filter"
extern const WCHAR g_wszTaviMMRFilterName[];
constexpr DWORD kTaviMMRFilterMerit = 0x40000002;

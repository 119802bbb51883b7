// The COM task allocator, through which strings and media-type blocks cross interfaces:
// the platform's on Windows, a malloc-backed one on the host.
#pragma once

#include "platform/com/wintypes.h"

#ifdef _WIN32
#include <objbase.h>
#else
// Null for a failed allocation; a size of 0 gives a valid block that must still be freed.
extern "C" LPVOID STDAPICALLTYPE CoTaskMemAlloc(SIZE_T cb);
// Like realloc: a null pv allocates, a cb of 0 frees and returns null; on failure the old
// block stays valid and null is returned.
extern "C" LPVOID STDAPICALLTYPE CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
// Null is accepted and ignored.
extern "C" void STDAPICALLTYPE CoTaskMemFree(LPVOID pv);
#endif

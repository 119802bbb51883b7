// Definitions of the platform GUIDs in guids.inc: all of them on the host, on Windows only
// those its import libraries lack.
#include "platform/dshow/dshow.h"

#ifdef _WIN32
#define MMR_GUID(name, ...)
#define MMR_GUID_WIN32(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    extern "C" const GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}};
#else
#define MMR_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    extern "C" const GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}};
#endif
#include "platform/dshow/guids.inc"

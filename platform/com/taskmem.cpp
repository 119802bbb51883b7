// The host's COM task allocator, over malloc.
#include "platform/com/taskmem.h"

#ifndef _WIN32
#include <cstdlib>

extern "C" LPVOID STDAPICALLTYPE CoTaskMemAlloc(SIZE_T cb) {
    // malloc(0) may give null, which callers would take for a failure.
    return std::malloc(cb != 0 ? cb : 1);
}

extern "C" LPVOID STDAPICALLTYPE CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
    if (pv == nullptr)
        return CoTaskMemAlloc(cb);
    if (cb == 0) {
        std::free(pv);
        return nullptr;
    }
    return std::realloc(pv, cb);
}

extern "C" void STDAPICALLTYPE CoTaskMemFree(LPVOID pv) {
    std::free(pv);
}
#endif

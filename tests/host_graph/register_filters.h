// The filters the registering helper process writes: class id n of a run is kConcurrentBase
// + n in its first field, so the test that starts several helpers knows what to look for.
#pragma once

#include "platform/com/wintypes.h"

namespace mmr::test {

constexpr DWORD kConcurrentBase = 0x22220000;

inline CLSID ConcurrentFilterClsid(DWORD n) {
    return {kConcurrentBase + n, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};
}

}  // namespace mmr::test

// What the host's source filters ask of an allocator when their output pin connects.
#pragma once

#include <algorithm>

#include "platform/com/cunknown.h"
#include "platform/dshow/dshow.h"

namespace mmr::host {

// Asks for at least `minBuffers` buffers of at least `wantBytes` (and what the request says,
// when more), aligned at least to 1 byte; E_FAIL when the buffers granted are smaller than
// `needBytes`.
inline HRESULT RequestBuffers(IMemAllocator* pAlloc, const ALLOCATOR_PROPERTIES* pRequest,
                              LONG minBuffers, LONG wantBytes, LONG needBytes) {
    CheckPointer(pAlloc, E_POINTER);
    CheckPointer(pRequest, E_POINTER);
    ALLOCATOR_PROPERTIES want = *pRequest, actual{};
    want.cBuffers = std::max<LONG>(want.cBuffers, minBuffers);
    want.cbBuffer = std::max<LONG>(want.cbBuffer, wantBytes);
    want.cbAlign = std::max<LONG>(want.cbAlign, 1);
    HRESULT hr = pAlloc->SetProperties(&want, &actual);
    if (FAILED(hr))
        return hr;
    return actual.cbBuffer < needBytes ? E_FAIL : S_OK;
}

}  // namespace mmr::host

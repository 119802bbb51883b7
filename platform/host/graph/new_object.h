// Hands a newly made COM object (a CUnknown) to its first caller through one interface.
#pragma once

#include "platform/com/hresult.h"
#include "platform/com/wintypes.h"

namespace mmr::host {

// `object` is what new (std::nothrow) gave, `hr` what its constructor reported. E_OUTOFMEMORY
// when nothing was made; a failed construction or query destroys the object. On success the
// interface in *ppv holds the only reference.
template <typename T>
HRESULT QueryNewObject(T* object, HRESULT hr, REFIID riid, void** ppv) {
    if (object == nullptr)
        return E_OUTOFMEMORY;
    object->NonDelegatingAddRef();
    if (SUCCEEDED(hr))
        hr = object->NonDelegatingQueryInterface(riid, ppv);
    object->NonDelegatingRelease();
    return hr;
}

}  // namespace mmr::host

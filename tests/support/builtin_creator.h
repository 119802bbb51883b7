// A creation function of the host COM run time's built-in classes for a filter class of
// ours, so that tests create the filter through CoCreateInstance as the graph does.
#pragma once

#include "platform/com/cunknown.h"

namespace mmr::test {

// T::CreateInstance(outer, &hr) as the class factory calls it, then the interface asked for.
template <class T>
HRESULT CreateThroughFactory(IUnknown* outer, REFIID riid, void** ppv) {
    *ppv = nullptr;
    HRESULT hr = S_OK;
    CUnknown* object = T::CreateInstance(outer, &hr);
    if (object == nullptr)
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
    IUnknown* inner = object->NonDelegatingUnknown();
    inner->AddRef();
    hr = inner->QueryInterface(riid, ppv);
    inner->Release();
    return hr;
}

}  // namespace mmr::test

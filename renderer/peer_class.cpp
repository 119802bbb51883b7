/*
 * Reads the class id of the filter that owns a peer pin and compares it with a refused list or
 * with one wanted class. Both checks share PeerClass, whose S_FALSE they turn into S_OK.
 */
#include "renderer/peer_class.h"

namespace mmr::renderer {
namespace {

// S_FALSE when the peer names no filter; E_INVALIDARG when the class cannot be read.
HRESULT PeerClass(IPin* peer, CLSID* clsid) {
    if (peer == nullptr)
        return S_FALSE;
    PIN_INFO info{};
    if (FAILED(peer->QueryPinInfo(&info)) || info.pFilter == nullptr) {
        // QueryPinInfo hands over a reference with pFilter, so a failed call that still filled it
        // in must release it too.
        if (info.pFilter != nullptr)
            info.pFilter->Release();
        return S_FALSE;
    }
    HRESULT hr = info.pFilter->GetClassID(clsid);
    info.pFilter->Release();
    return FAILED(hr) ? E_INVALIDARG : S_OK;
}

}  // namespace

HRESULT CheckPeerFilterClass(IPin* peer, std::initializer_list<const CLSID*> refused) {
    CLSID clsid{};
    HRESULT hr = PeerClass(peer, &clsid);
    if (hr != S_OK)
        return hr == S_FALSE ? S_OK : hr;
    for (const CLSID* r : refused) {
        if (IsEqualCLSID(clsid, *r))
            return E_INVALIDARG;
    }
    return S_OK;
}

HRESULT RequirePeerFilterClass(IPin* peer, REFCLSID wanted) {
    CLSID clsid{};
    HRESULT hr = PeerClass(peer, &clsid);
    if (hr != S_OK)
        return hr == S_FALSE ? S_OK : hr;
    return IsEqualCLSID(clsid, wanted) ? S_OK : E_INVALIDARG;
}

}  // namespace mmr::renderer

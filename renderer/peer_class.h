// Which filter is on the other end of a connection attempt: the pins refuse upstream or
// downstream filters of certain classes before the base class connects.
#pragma once

#include <initializer_list>

#include "platform/dshow/dshow.h"

namespace mmr::renderer {

// S_OK: the peer's filter is of none of `refused` (or the peer names no filter, in which
// case the base connection decides). E_INVALIDARG: it is of one of them, or its class id
// cannot be read.
HRESULT CheckPeerFilterClass(IPin* peer, std::initializer_list<const CLSID*> refused);

// S_OK only when the peer's filter is of class `wanted`; a peer that names no filter is left
// to the base connection (S_OK). E_INVALIDARG otherwise.
HRESULT RequirePeerFilterClass(IPin* peer, REFCLSID wanted);

}  // namespace mmr::renderer

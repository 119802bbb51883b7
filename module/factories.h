// The creation functions of the module's two classes: the renderer filter's, and the URL
// source filter's with its fallback to the system URL reader.
#pragma once

#include "platform/baseclasses/factory.h"

namespace mmr::module {

CUnknown* CALLBACK CreateRenderer(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CALLBACK CreateSource(LPUNKNOWN outer, HRESULT* phr);

}  // namespace mmr::module

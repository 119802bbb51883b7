// TaviMMRFilter's module: the protocol entries that name the URL source filter, and the
// module's self-registration. The factory table (g_Templates) is in templates.cpp.
#pragma once

#include "platform/com/wintypes.h"

namespace mmr::module {

// Writes one protocol entry under HKEY_CLASSES_ROOT: "<protocol>\Extensions" value
// `extension`, or "<protocol>" value "Source Filter" when extension is null, holding the
// class id as "{lower-case text}". A key that can be neither opened nor created skips it.
void RegisterProtocolSourceFilter(const char* protocol, const char* extension, REFCLSID clsid);
// Deletes that value, whatever it holds by now; the keys stay. A missing one is no error.
void UnregisterProtocolSourceFilter(const char* protocol, const char* extension);

// What the DllRegisterServer and DllUnregisterServer exports do.
HRESULT RegisterServer();
HRESULT UnregisterServer();

}  // namespace mmr::module

// TaviMMRFilter's module: its factory table (g_Templates), the filters' setup data, the
// protocol entries that name the URL source filter, and its self-registration.
#pragma once

#include "platform/baseclasses/factory.h"
#include "platform/baseclasses/setup.h"
#include "platform/com/wintypes.h"

namespace mmr::module {

// The two classes the module creates.
inline constexpr CLSID kRendererClsid = {
    0xb0c6fb96, 0x27d5, 0x4edf, {0x84, 0xda, 0x55, 0xb4, 0x83, 0x18, 0x9c, 0x94}};
inline constexpr CLSID kSourceClsid = {
    0xca5d5362, 0x6720, 0x4666, {0x84, 0x05, 0x39, 0x28, 0x91, 0x5f, 0x95, 0x71}};

inline constexpr DWORD kRendererMerit = 0x40000002;
inline constexpr DWORD kSourceMerit = 0x200000;  // MERIT_DO_NOT_USE: reached by protocol only

extern const AMOVIESETUP_FILTER kRendererSetup;
extern const AMOVIESETUP_FILTER kSourceSetup;

// Writes one protocol entry under HKEY_CLASSES_ROOT: "<protocol>\Extensions" value
// `extension`, or "<protocol>" value "Source Filter" when extension is null, holding the
// class id as "{lower-case text}". A key that can be neither opened nor created skips it.
void RegisterProtocolSourceFilter(const char* protocol, const char* extension, REFCLSID clsid);
// Deletes that value, whatever it holds by now; the keys stay. A missing one is no error.
void UnregisterProtocolSourceFilter(const char* protocol, const char* extension);

// The five protocol entries, in the order they are written and removed.
struct ProtocolEntry {
    const char* protocol;
    const char* extension;  // null: the protocol's "Source Filter" value
};
inline constexpr ProtocolEntry kProtocolEntries[] = {
    {"FTP", ".mpg"}, {"HTTP", ".mpg"}, {"FTP", ".mpeg"}, {"HTTP", ".mpeg"}, {"qvmc", nullptr},
};

// What the DllRegisterServer and DllUnregisterServer exports do.
HRESULT RegisterServer();
HRESULT UnregisterServer();

}  // namespace mmr::module

// Filter registrations as the host's filter mapper keeps them in the registry, and the
// queries the graph manager makes of them. The layout under HKEY_CLASSES_ROOT:
//
//   CLSID\{category}\Instance\{instance}         the instance name given to RegisterFilter,
//                                                else the filter's class id in braces; the
//                                                registrations are these keys, as listed
//       "FriendlyName"  REG_SZ     the filter's name, UTF-8
//       "CLSID"         REG_SZ     the filter's class id, {braced}
//       "Merit"         REG_DWORD
//       "PinCount"      REG_DWORD  at most kMaxRegisteredPins
//   ...\{instance}\Pin <n>                       one key per pin, n from 0
//       "Name"          REG_SZ     (version-1 registrations only)
//       "Flags"         REG_DWORD  REG_PINFLAG_B_ZERO, _RENDERER, _MANY, _OUTPUT
//       "Instances"     REG_DWORD
//       "Category"      REG_SZ     pin category, {braced}; absent when none
//       "TypeCount"     REG_DWORD  at most kMaxRegisteredTypes
//       "Type <m>"      REG_SZ     "{major} {minor}"; GUID_NULL stands for any
//
// An entry that does not read back in this form (missing values, wrong types, counts above
// the limits, text that is not a class id) is skipped as if it were not there.
#pragma once

#include <string>
#include <vector>

#include "platform/dshow/dshow.h"

namespace mmr::host {

constexpr DWORD kMaxRegisteredPins = 64;
constexpr DWORD kMaxRegisteredTypes = 64;

struct RegisteredType {
    GUID major;
    GUID minor;
};

struct RegisteredPin {
    std::string name;
    DWORD flags = 0;  // REG_PINFLAG_*
    DWORD instances = 0;
    GUID category = GUID_NULL;
    std::vector<RegisteredType> types;

    bool IsOutput() const { return (flags & REG_PINFLAG_B_OUTPUT) != 0; }
    // True when the pin takes this major type and subtype (GUID_NULL on either side matches
    // anything; a pin without types takes everything).
    bool Accepts(REFGUID major, REFGUID minor) const;
};

struct RegisteredFilter {
    CLSID clsid = GUID_NULL;
    std::string name;
    DWORD merit = 0;
    std::vector<RegisteredPin> pins;

    bool HasOutputPin() const;
    // True when some input pin takes one of `types` (any input pin when `types` is empty).
    bool HasInputFor(const std::vector<RegisteredType>& types) const;
};

// Converts a RegisterFilter argument into our form; E_INVALIDARG for a version other than 1
// or 2, E_POINTER for pin or type arrays that are missing, more pins or types than the limits.
HRESULT RegistrationFromRegFilter2(REFCLSID clsid, LPCWSTR name, const REGFILTER2& rf2,
                                   RegisteredFilter* out);

// Writes (replacing) one registration under the category; the instance key name is
// `instance` when not empty, else the class id.
HRESULT WriteRegistration(REFCLSID category, const std::string& instance,
                          const RegisteredFilter& filter);
// Removes one registration; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when it is not there.
HRESULT DeleteRegistration(REFCLSID category, const std::string& instance);
// Every readable registration of the category, in the order the registry lists the keys.
std::vector<RegisteredFilter> ReadRegistrations(REFCLSID category);

// Registrations the host has without a registry entry (the platform's own filters, such as
// the Video Renderer stand-in). Adding one with the class id of an earlier one replaces it.
void AddBuiltinRegistration(const RegisteredFilter& filter);
std::vector<RegisteredFilter> BuiltinRegistrations();

// What the graph manager asks when it looks for a filter to connect or render a pin.
struct FilterQuery {
    DWORD minMerit = MERIT_DO_NOT_USE + 1;   // merit at least this
    std::vector<RegisteredType> inputTypes;  // an input pin must take one of these
    bool needInput = true;                   // the filter must have an input pin
    bool needOutput = false;                 // the filter must have an output pin
};

// Built-in and registered (CLSID_LegacyAmFilterCategory) filters that satisfy the query,
// highest merit first; among equal merits, registry entries before built-ins in their
// order. A class id registered twice is listed once, with its registry entry.
std::vector<RegisteredFilter> FindMatchingFilters(const FilterQuery& query);

}  // namespace mmr::host

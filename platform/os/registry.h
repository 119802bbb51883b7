// The registry adapter: keys under HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT, compared
// case-insensitively, with REG_SZ, REG_DWORD and binary values. Host: the .reg store;
// Windows: the Win32 registry; tests: an in-memory registry through SetRegistry.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/wintypes.h"

namespace mmr::os {

enum class RegRoot { LocalMachine, ClassesRoot };

// Value types at their Win32 numbers.
constexpr DWORD kRegSz = 1;
constexpr DWORD kRegBinary = 3;
constexpr DWORD kRegDword = 4;

// Results at their Win32 numbers (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, ...).
constexpr LONG kRegOk = 0;
constexpr LONG kRegNotFound = 2;
constexpr LONG kRegAccessDenied = 5;
constexpr LONG kRegInvalidHandle = 6;
constexpr LONG kRegInvalidParameter = 87;
constexpr LONG kRegMoreData = 234;
constexpr LONG kRegNoMoreItems = 259;
constexpr LONG kRegFailed = 1010;      // ERROR_BADKEY: the store cannot be read or written
constexpr LONG kRegKeyDeleted = 1018;  // the open key has been deleted meanwhile

// An open key; 0 is no key.
using RegKey = uintptr_t;

class Registry {
public:
    virtual ~Registry() = default;
    // Opens an existing key; path is backslash-separated below the root ("" is the root).
    virtual LONG OpenKey(RegRoot root, const std::string& path, RegKey* out) = 0;
    // Opens the key, creating it and any missing parents.
    virtual LONG CreateKey(RegRoot root, const std::string& path, RegKey* out) = 0;
    // Win32 RegQueryValueEx semantics: with data null only *size is set; a buffer smaller
    // than the value gives kRegMoreData and the needed *size. name "" is the default value.
    virtual LONG QueryValue(RegKey key, const std::string& name, DWORD* type, BYTE* data,
                            DWORD* size) = 0;
    virtual LONG SetValue(RegKey key, const std::string& name, DWORD type, const BYTE* data,
                          DWORD size) = 0;
    virtual LONG DeleteValue(RegKey key, const std::string& name) = 0;
    // Deletes a key with everything below it.
    virtual LONG DeleteKeyTree(RegRoot root, const std::string& path) = 0;
    virtual LONG CloseKey(RegKey key) = 0;
    // Names the index-th subkey of an open key (in the order the keys were made; Win32
    // leaves the order open); kRegNoMoreItems past the last. A registry that cannot
    // enumerate answers kRegFailed.
    virtual LONG EnumKey(RegKey /*key*/, DWORD /*index*/, std::string* /*name*/) {
        return kRegFailed;
    }
};

// The process's registry: the platform's, unless a test has put another in its place.
Registry& GetRegistry();
// Test seam: makes `r` the process's registry (nullptr restores the platform's); returns
// the previous override.
Registry* SetRegistry(Registry* r);

// REG_DWORD data: four bytes, low byte first.
inline DWORD RegDwordFromBytes(const BYTE* p) {
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 |
           static_cast<DWORD>(p[2]) << 16 | static_cast<DWORD>(p[3]) << 24;
}
inline void RegDwordToBytes(DWORD v, BYTE* p) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
    p[2] = static_cast<BYTE>(v >> 16);
    p[3] = static_cast<BYTE>(v >> 24);
}
// REG_SZ data up to its first terminator; a value written without one is still text.
std::string RegStringFromBytes(const BYTE* data, size_t size);

// Writes a REG_DWORD, or a REG_SZ with its terminator, to an open key.
LONG SetDwordValue(Registry& reg, RegKey key, const std::string& name, DWORD value);
LONG SetStringValue(Registry& reg, RegKey key, const std::string& name, const std::string& text);

// Convenience reads: false when the key or value is missing or of another type.
bool QueryDword(RegRoot root, const std::string& path, const std::string& name, DWORD* out);
bool QueryString(RegRoot root, const std::string& path, const std::string& name, std::string* out);

}  // namespace mmr::os

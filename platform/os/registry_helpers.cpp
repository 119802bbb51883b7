// Typed convenience reads and writes over whichever registry the process uses.
#include <vector>

#include "platform/os/registry.h"

namespace mmr::os {
namespace {

// Reads one value whole; false when the key or value is missing.
bool ReadValue(RegRoot root, const std::string& path, const std::string& name, DWORD* type,
               std::vector<BYTE>* data) {
    Registry& reg = GetRegistry();
    RegKey key = 0;
    if (reg.OpenKey(root, path, &key) != kRegOk)
        return false;
    DWORD size = 0;
    // With null data this call yields only the type and size, so the buffer can be made to fit
    // before the second call copies the bytes.
    LONG rc = reg.QueryValue(key, name, type, nullptr, &size);
    if (rc == kRegOk) {
        data->assign(size, 0);
        rc = reg.QueryValue(key, name, type, data->data(), &size);
        // The second call sets size again. If the value shrank in between, this drops the zero
        // bytes left at the tail; if it grew, rc is no longer kRegOk and the caller ignores the
        // data.
        data->resize(size);
    }
    // Reached whether or not the queries succeeded, so a missing value does not leak the open key.
    reg.CloseKey(key);
    return rc == kRegOk;
}

}  // namespace

bool QueryDword(RegRoot root, const std::string& path, const std::string& name, DWORD* out) {
    DWORD type = 0;
    std::vector<BYTE> data;
    // RegDwordFromBytes reads p[0] to p[3] unchecked, so the length test must come before it.
    if (!ReadValue(root, path, name, &type, &data) || type != kRegDword || data.size() != 4)
        return false;
    *out = RegDwordFromBytes(data.data());
    return true;
}

bool QueryString(RegRoot root, const std::string& path, const std::string& name, std::string* out) {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!ReadValue(root, path, name, &type, &data) || type != kRegSz)
        return false;
    *out = RegStringFromBytes(data.data(), data.size());
    return true;
}

// The bound is tested before the byte, so size 0 reads nothing. The bytes 'a', 'b', 0, 'c' give
// "ab", and so do 'a', 'b' alone with size 2.
std::string RegStringFromBytes(const BYTE* data, size_t size) {
    size_t len = 0;
    while (len < size && data[len] != 0)
        ++len;
    return std::string(reinterpret_cast<const char*>(data), len);
}

LONG SetDwordValue(Registry& reg, RegKey key, const std::string& name, DWORD value) {
    BYTE bytes[4];
    RegDwordToBytes(value, bytes);
    return reg.SetValue(key, name, kRegDword, bytes, 4);
}

LONG SetStringValue(Registry& reg, RegKey key, const std::string& name, const std::string& text) {
    // The extra byte is the terminator that c_str() guarantees: "ab" is stored as 3 bytes.
    return reg.SetValue(key, name, kRegSz, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
}

}  // namespace mmr::os

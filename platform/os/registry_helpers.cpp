// Typed convenience reads over whichever registry the process uses.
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
    LONG rc = reg.QueryValue(key, name, type, nullptr, &size);
    if (rc == kRegOk) {
        data->assign(size, 0);
        rc = reg.QueryValue(key, name, type, data->data(), &size);
        data->resize(size);
    }
    reg.CloseKey(key);
    return rc == kRegOk;
}

}  // namespace

bool QueryDword(RegRoot root, const std::string& path, const std::string& name, DWORD* out) {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!ReadValue(root, path, name, &type, &data) || type != kRegDword || data.size() != 4)
        return false;
    *out = static_cast<DWORD>(data[0]) | static_cast<DWORD>(data[1]) << 8 |
           static_cast<DWORD>(data[2]) << 16 | static_cast<DWORD>(data[3]) << 24;
    return true;
}

bool QueryString(RegRoot root, const std::string& path, const std::string& name, std::string* out) {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!ReadValue(root, path, name, &type, &data) || type != kRegSz)
        return false;
    // REG_SZ data normally carries its terminator; a value written without one is still text.
    size_t len = 0;
    while (len < data.size() && data[len] != 0)
        ++len;
    out->assign(reinterpret_cast<const char*>(data.data()), len);
    return true;
}

}  // namespace mmr::os

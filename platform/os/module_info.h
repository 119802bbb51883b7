// Module information: the file name of this module (the filter module, or the program that
// links it) and its product version, as the version resource's fixed part gives them.
#pragma once

#include <string>

#include "platform/com/wintypes.h"

namespace mmr::os {

struct ProductVersion {
    DWORD ms = 0;  // major << 16 | minor
    DWORD ls = 0;  // build << 16 | revision
};

class ModuleInfo {
public:
    virtual ~ModuleInfo() = default;
    // Full path of the module that holds this code; false when it cannot be found.
    virtual bool ModuleFileName(std::string* out) = 0;
    // false when the version cannot be read (callers then use 0.0.0.0).
    virtual bool ModuleProductVersion(ProductVersion* out) = 0;
    // Full path of the process's program (GetModuleFileNameA with no module handle).
    virtual bool ProcessImageName(std::string* out) = 0;
};

ModuleInfo& GetModuleInfo();
// Test seam, as SetRegistry.
ModuleInfo* SetModuleInfo(ModuleInfo* m);

}  // namespace mmr::os

// Module information: the file name of this module (the filter module, or the program that
// links it) and its product version, as the version resource's fixed part gives them.
#pragma once

#include <string>

#include "platform/com/wintypes.h"

// Module information answers for the module that calls it: when several modules of a
// process hold a copy of this code, no call may bind to another module's copy.
#if !defined(_WIN32) && defined(__GNUC__)
#define MMR_MODULE_LOCAL __attribute__((visibility("hidden")))
#else
#define MMR_MODULE_LOCAL
#endif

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

MMR_MODULE_LOCAL ModuleInfo& GetModuleInfo();
// Test seam, as SetRegistry.
MMR_MODULE_LOCAL ModuleInfo* SetModuleInfo(ModuleInfo* m);

}  // namespace mmr::os

// Loads a module and calls its DllRegisterServer or DllUnregisterServer, with the host's
// graph classes (the filter mapper) and firewall available to it, like regsvr32.
#pragma once

#include <string>

namespace mmr::tools {

// Exit codes as regsvr32 gives them.
enum RegsvrResult {
    kRegsvrOk = 0,
    kRegsvrUsage = 1,
    kRegsvrLoadFailed = 3,
    kRegsvrNoEntry = 4,
    kRegsvrCallFailed = 5,
};

// Registers (or with unregister, unregisters) the module at `path`; *message says what
// happened in regsvr32's words.
RegsvrResult RunRegsvr(const std::string& path, bool unregister, std::string* message);

}  // namespace mmr::tools

// The host firewall stand-in's persistent part: each profile's authorised applications and
// switches in the registry (HKEY_LOCAL_MACHINE). Internal to the stand-in.
#pragma once

#include <string>

#include "platform/os/firewall.h"

namespace mmr::os::firewall {

struct AppRecord {
    std::string image;  // process image file name, as given (UTF-8)
    std::string name;
    std::string remote_addresses = "*";
    bool enabled = true;
    NET_FW_SCOPE scope = NET_FW_SCOPE_ALL;
    NET_FW_IP_VERSION ip_version = NET_FW_IP_VERSION_ANY;
};

// Whether two image file names name one list entry (case and '\' against '/' aside).
bool SameEntry(const std::string& a, const std::string& b);

// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when the application is not listed.
HRESULT LoadApp(NET_FW_PROFILE_TYPE profile, const std::string& image, AppRecord* out);
// Adds or replaces the application's entry.
HRESULT SaveApp(NET_FW_PROFILE_TYPE profile, const AppRecord& app);
HRESULT DeleteApp(NET_FW_PROFILE_TYPE profile, const std::string& image);
HRESULT CountApps(NET_FW_PROFILE_TYPE profile, LONG* count);

// The profile's switches (registry values below the profile's key), with their defaults.
HRESULT GetSwitch(NET_FW_PROFILE_TYPE profile, const char* value, bool fallback, bool* on);
HRESULT SetSwitch(NET_FW_PROFILE_TYPE profile, const char* value, bool on);

// Forgets every application and switch of both profiles.
HRESULT RestoreDefaults();

}  // namespace mmr::os::firewall

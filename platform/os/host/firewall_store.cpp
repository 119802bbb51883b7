/*
 * Keeps firewall settings as registry values and turns registry result codes into HRESULTs. Each
 * profile has a key holding its switches, and below it a list key with one subkey per application,
 * named after the image file. Nothing is cached here: each call builds the key path again and asks
 * the registry, so callers share state only through it. An entry counts as listed once its image
 * name value exists, which is why saving writes that value last and loading looks for it first.
 */
#include "platform/os/host/firewall_store.h"

#include <algorithm>

#include "platform/com/hresult.h"
#include "platform/os/registry.h"

namespace mmr::os::firewall {
namespace {

// Through HRESULT_FROM_WIN32 this becomes 0x80070002, the answer for an application that is not
// listed.
constexpr LONG kErrorFileNotFound = 2;
constexpr const char* kPolicyKey =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy";

// Every type except DOMAIN lands on the standard profile, so CURRENT would as well.
std::string ProfileKey(NET_FW_PROFILE_TYPE profile) {
    return std::string(kPolicyKey) +
           (profile == NET_FW_PROFILE_DOMAIN ? "\\DomainProfile" : "\\StandardProfile");
}

std::string ListKey(NET_FW_PROFILE_TYPE profile) {
    return ProfileKey(profile) + "\\AuthorizedApplications\\List";
}

// Key names cannot hold '\'; the firewall does not tell '\' from '/' in a path either.
std::string EntryKey(NET_FW_PROFILE_TYPE profile, const std::string& image) {
    // C:\App\a.exe becomes the single subkey C:/App/a.exe below List. Left as they were, the
    // backslashes would split it into nested keys, and CountApps, which counts direct children,
    // would see one child for all programs on C:.
    std::string entry = image;
    std::replace(entry.begin(), entry.end(), '\\', '/');
    return ListKey(profile) + "\\" + entry;
}

HRESULT FromReg(LONG rc) {
    switch (rc) {
        case kRegOk:
            return S_OK;
        case kRegInvalidParameter:
            return E_INVALIDARG;
        case kRegAccessDenied:
            return E_ACCESSDENIED;
        default:
            // The remaining codes are passed on as Win32 error numbers.
            return HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
    }
}

}  // namespace

// Folds only ASCII letters and the two slashes, byte by byte; other UTF-8 bytes must match
// exactly. Folding never changes the length, so names of different size can be told apart at once.
bool SameEntry(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] == '\\' ? '/' : a[i], y = b[i] == '\\' ? '/' : b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

HRESULT LoadApp(NET_FW_PROFILE_TYPE profile, const std::string& image, AppRecord* out) {
    const std::string key = EntryKey(profile, image);
    AppRecord app;
    // The stored value, not the key name, supplies the image, so the caller gets back the spelling
    // and backslashes that were saved.
    if (!QueryString(RegRoot::LocalMachine, key, "ProcessImageFileName", &app.image))
        return HRESULT_FROM_WIN32(kErrorFileNotFound);
    QueryString(RegRoot::LocalMachine, key, "Name", &app.name);
    QueryString(RegRoot::LocalMachine, key, "RemoteAddresses", &app.remote_addresses);
    // Values that are missing or out of range leave the AppRecord defaults in place: enabled, all
    // scopes, any IP version.
    DWORD v = 0;
    if (QueryDword(RegRoot::LocalMachine, key, "Enabled", &v))
        app.enabled = v != 0;
    if (QueryDword(RegRoot::LocalMachine, key, "Scope", &v) && v < NET_FW_SCOPE_MAX)
        app.scope = static_cast<NET_FW_SCOPE>(v);
    if (QueryDword(RegRoot::LocalMachine, key, "IpVersion", &v) && v < NET_FW_IP_VERSION_MAX)
        app.ip_version = static_cast<NET_FW_IP_VERSION>(v);
    *out = app;
    return S_OK;
}

HRESULT SaveApp(NET_FW_PROFILE_TYPE profile, const AppRecord& app) {
    if (app.image.empty())
        return E_INVALIDARG;
    Registry& reg = GetRegistry();
    RegKey key = 0;
    // Opens the entry if it exists and creates it otherwise, which is how one function both adds
    // and replaces.
    LONG rc = reg.CreateKey(RegRoot::LocalMachine, EntryKey(profile, app.image), &key);
    if (rc != kRegOk)
        return FromReg(rc);
    // The image name goes last: an entry is complete once it is there (LoadApp reads it
    // first), so a failure half-way leaves no half-made application behind.
    rc = SetStringValue(reg, key, "Name", app.name);
    if (rc == kRegOk)
        rc = SetStringValue(reg, key, "RemoteAddresses", app.remote_addresses);
    if (rc == kRegOk)
        rc = SetDwordValue(reg, key, "Enabled", app.enabled ? 1 : 0);
    if (rc == kRegOk)
        rc = SetDwordValue(reg, key, "Scope", static_cast<DWORD>(app.scope));
    if (rc == kRegOk)
        rc = SetDwordValue(reg, key, "IpVersion", static_cast<DWORD>(app.ip_version));
    if (rc == kRegOk)
        rc = SetStringValue(reg, key, "ProcessImageFileName", app.image);
    // Reached after success and failure alike, so the handle is not leaked when one of the writes
    // fails.
    reg.CloseKey(key);
    return FromReg(rc);
}

HRESULT DeleteApp(NET_FW_PROFILE_TYPE profile, const std::string& image) {
    return FromReg(GetRegistry().DeleteKeyTree(RegRoot::LocalMachine, EntryKey(profile, image)));
}

HRESULT CountApps(NET_FW_PROFILE_TYPE profile, LONG* count) {
    *count = 0;
    Registry& reg = GetRegistry();
    RegKey key = 0;
    LONG rc = reg.OpenKey(RegRoot::LocalMachine, ListKey(profile), &key);
    // The list key appears with the first saved application, so its absence means zero entries and
    // not an error.
    if (rc == kRegNotFound)
        return S_OK;
    if (rc != kRegOk)
        return FromReg(rc);
    std::string name;
    DWORD index = 0;
    // With three entries, indexes 0 to 2 succeed and 3 reports kRegNoMoreItems, leaving index at
    // the count. Another code is a real failure, and *count stays 0.
    while ((rc = reg.EnumKey(key, index, &name)) == kRegOk)
        ++index;
    reg.CloseKey(key);
    if (rc != kRegNoMoreItems)
        return FromReg(rc);
    *count = static_cast<LONG>(index);
    return S_OK;
}

// Always succeeds: a value that cannot be read is answered with the fallback.
HRESULT GetSwitch(NET_FW_PROFILE_TYPE profile, const char* value, bool fallback, bool* on) {
    DWORD v = 0;
    *on = QueryDword(RegRoot::LocalMachine, ProfileKey(profile), value, &v) ? v != 0 : fallback;
    return S_OK;
}

HRESULT SetSwitch(NET_FW_PROFILE_TYPE profile, const char* value, bool on) {
    Registry& reg = GetRegistry();
    RegKey key = 0;
    LONG rc = reg.CreateKey(RegRoot::LocalMachine, ProfileKey(profile), &key);
    if (rc != kRegOk)
        return FromReg(rc);
    rc = SetDwordValue(reg, key, value, on ? 1 : 0);
    reg.CloseKey(key);
    return FromReg(rc);
}

HRESULT RestoreDefaults() {
    for (NET_FW_PROFILE_TYPE p : {NET_FW_PROFILE_DOMAIN, NET_FW_PROFILE_STANDARD}) {
        // The application list lies below the profile's key, so one tree deletion drops it along
        // with the switches, and the callers' fallbacks apply again. A profile without a key is
        // already at its defaults.
        LONG rc = GetRegistry().DeleteKeyTree(RegRoot::LocalMachine, ProfileKey(p));
        if (rc != kRegOk && rc != kRegNotFound)
            return FromReg(rc);
    }
    return S_OK;
}

}  // namespace mmr::os::firewall

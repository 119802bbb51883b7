// The protocol entries through which the graph picks the URL source filter for a URL.
#include <string>

#include "module/module.h"
#include "platform/com/guid_text.h"
#include "platform/os/registry.h"

namespace mmr::module {
namespace {

struct EntryKey {
    std::string path;
    std::string valueName;
};

// Registering and unregistering both use this mapping, so they address the same value. For
// example, "http" with ".asf" gives the key "http\Extensions" and value ".asf"; "http" with null
// gives the key "http" and value "Source Filter".
EntryKey EntryKeyOf(const char* protocol, const char* extension) {
    if (extension != nullptr)
        return {std::string(protocol) + "\\Extensions", extension};
    return {protocol, "Source Filter"};
}

// Creates the key only when opening fails. On true the caller owns *key and must close it.
bool OpenOrCreate(os::Registry& reg, const std::string& path, os::RegKey* key) {
    return reg.OpenKey(os::RegRoot::ClassesRoot, path, key) == os::kRegOk ||
           reg.CreateKey(os::RegRoot::ClassesRoot, path, key) == os::kRegOk;
}

}  // namespace

void RegisterProtocolSourceFilter(const char* protocol, const char* extension, REFCLSID clsid) {
    RPC_CSTR text = nullptr;
    if (UuidToStringA(const_cast<UUID*>(&clsid), &text) != RPC_S_OK || text == nullptr)
        return;
    // UuidToStringA returns the id without braces, so they are added here. The text is copied
    // before RpcStringFreeA releases it.
    std::string value = "{";
    value.append(reinterpret_cast<const char*>(text));
    value.push_back('}');
    RpcStringFreeA(&text);

    os::Registry& reg = os::GetRegistry();
    os::RegKey protocolKey = 0;
    // Makes sure the parent key exists before "Extensions" is opened or created below it.
    if (!OpenOrCreate(reg, protocol, &protocolKey))
        return;
    const EntryKey entry = EntryKeyOf(protocol, extension);
    os::RegKey entryKey = 0;
    if (OpenOrCreate(reg, entry.path, &entryKey)) {
        os::SetStringValue(reg, entryKey, entry.valueName, value);
        reg.CloseKey(entryKey);
    }
    reg.CloseKey(protocolKey);
}

void UnregisterProtocolSourceFilter(const char* protocol, const char* extension) {
    os::Registry& reg = os::GetRegistry();
    const EntryKey entry = EntryKeyOf(protocol, extension);
    os::RegKey key = 0;
    if (reg.OpenKey(os::RegRoot::ClassesRoot, entry.path, &key) != os::kRegOk)
        return;
    reg.DeleteValue(key, entry.valueName);
    reg.CloseKey(key);
}

}  // namespace mmr::module

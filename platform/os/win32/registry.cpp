// Windows registry adapter: the Win32 registry through the 8-bit functions.
#include <windows.h>

#include <string>

#include "platform/os/platform_impl.h"
#include "platform/os/registry.h"

namespace mmr::os {
namespace {

// Any root other than ClassesRoot falls through to HKEY_LOCAL_MACHINE.
HKEY RootKey(RegRoot root) {
    return root == RegRoot::ClassesRoot ? HKEY_CLASSES_ROOT : HKEY_LOCAL_MACHINE;
}

HKEY ToHkey(RegKey key) {
    return reinterpret_cast<HKEY>(key);
}

// RegDeleteTree needs Vista headers; a depth-first walk does the same on every version.
LONG DeleteTree(HKEY parent, const std::string& path) {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExA(parent, path.c_str(), 0, KEY_READ | KEY_WRITE, &key);
    if (rc != ERROR_SUCCESS)
        return rc;
    // Registry key names have at most 255 characters, which leaves room for the terminator.
    char name[256];
    for (;;) {
        // RegEnumKeyExA overwrites len with the name's length, so it is reset each round; left at
        // 2 after "ab", it would make the next longer name fail with ERROR_MORE_DATA.
        DWORD len = sizeof name;
        // Index 0 every time: deleting a subkey moves the others down, and a rising index would
        // skip some.
        rc = RegEnumKeyExA(key, 0, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (rc != ERROR_SUCCESS)
            break;
        rc = DeleteTree(key, std::string(name, len));
        // Leaving here also keeps the loop finite, since a subkey that cannot be deleted would
        // come back at index 0 for ever. Subkeys deleted before it stay deleted.
        if (rc != ERROR_SUCCESS) {
            RegCloseKey(key);
            return rc;
        }
    }
    // Closed before the delete, because a deleted key lingers until its last handle is closed.
    RegCloseKey(key);
    if (rc != ERROR_NO_MORE_ITEMS)
        return rc;
    // RegDeleteKeyA refuses a key that still has subkeys, hence children first.
    return RegDeleteKeyA(parent, path.c_str());
}

class Win32Registry : public Registry {
public:
    LONG OpenKey(RegRoot root, const std::string& path, RegKey* out) override {
        if (out == nullptr)
            return kRegInvalidParameter;
        // As RegOpenKeyA: whatever access the caller's rights allow (write when registering
        // elevated, read otherwise).
        HKEY key = nullptr;
        LONG rc = RegOpenKeyExA(RootKey(root), path.c_str(), 0, MAXIMUM_ALLOWED, &key);
        *out = rc == ERROR_SUCCESS ? reinterpret_cast<RegKey>(key) : 0;
        return rc;
    }

    LONG CreateKey(RegRoot root, const std::string& path, RegKey* out) override {
        if (out == nullptr)
            return kRegInvalidParameter;
        HKEY key = nullptr;
        // An existing key is opened, not replaced. Full access is demanded, so this can fail where
        // OpenKey succeeds with fewer rights.
        LONG rc = RegCreateKeyExA(RootKey(root), path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr);
        *out = rc == ERROR_SUCCESS ? reinterpret_cast<RegKey>(key) : 0;
        return rc;
    }

    LONG QueryValue(RegKey key, const std::string& name, DWORD* type, BYTE* data,
                    DWORD* size) override {
        return RegQueryValueExA(ToHkey(key), name.c_str(), nullptr, type, data, size);
    }

    LONG SetValue(RegKey key, const std::string& name, DWORD type, const BYTE* data,
                  DWORD size) override {
        return RegSetValueExA(ToHkey(key), name.c_str(), 0, type, data, size);
    }

    LONG DeleteValue(RegKey key, const std::string& name) override {
        return RegDeleteValueA(ToHkey(key), name.c_str());
    }

    LONG DeleteKeyTree(RegRoot root, const std::string& path) override {
        // An empty path would open the root itself, and the walk would empty it.
        if (path.empty())
            return kRegAccessDenied;  // never the whole hive
        return DeleteTree(RootKey(root), path);
    }

    LONG CloseKey(RegKey key) override { return RegCloseKey(ToHkey(key)); }

    LONG EnumKey(RegKey key, DWORD index, std::string* name) override {
        if (name == nullptr)
            return kRegInvalidParameter;
        char buf[256];
        DWORD len = sizeof buf;
        LONG rc = RegEnumKeyExA(ToHkey(key), index, buf, &len, nullptr, nullptr, nullptr, nullptr);
        // On return len excludes the terminator. At the end of the list name is unchanged and the
        // caller sees ERROR_NO_MORE_ITEMS.
        if (rc == ERROR_SUCCESS)
            name->assign(buf, len);
        return rc;
    }
};

}  // namespace

Registry& detail::PlatformRegistry() {
    static Win32Registry* registry = new Win32Registry;
    return *registry;
}

}  // namespace mmr::os

// The registry's contents in memory: keys and values of HKEY_LOCAL_MACHINE and
// HKEY_CLASSES_ROOT. Names keep the case they were written with and compare
// case-insensitively, as the registry compares them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/wintypes.h"
#include "platform/os/registry.h"

namespace mmr::host {

// ASCII case folding; other bytes compare exactly (names are 8-bit text).
bool RegNameEquals(std::string_view a, std::string_view b);

struct RegValue {
    std::string name;  // "" is the key's default value
    DWORD type = 0;
    std::vector<BYTE> data;
};

class RegKeyNode {
public:
    explicit RegKeyNode(std::string name = {}) : name_(std::move(name)) {}
    RegKeyNode(const RegKeyNode& other);
    RegKeyNode& operator=(const RegKeyNode& other);

    const std::string& name() const { return name_; }

    const RegValue* FindValue(std::string_view name) const;
    // Replaces the value of that name (its stored name keeps its first spelling) or adds it.
    void SetValue(RegValue value);
    bool DeleteValue(std::string_view name);
    const std::vector<RegValue>& values() const { return values_; }

    RegKeyNode* FindChild(std::string_view name);
    const RegKeyNode* FindChild(std::string_view name) const;
    RegKeyNode* AddChild(std::string name);  // the caller has checked that it is missing
    bool DeleteChild(std::string_view name);
    const std::vector<std::unique_ptr<RegKeyNode>>& children() const { return children_; }

private:
    std::string name_;
    std::vector<RegValue> values_;                       // in the order first written
    std::vector<std::unique_ptr<RegKeyNode>> children_;  // likewise
};

// Splits a backslash-separated key path; empty components (doubled or outer backslashes)
// are dropped, so "" and "\\" name the root itself.
std::vector<std::string> SplitKeyPath(std::string_view path);

class RegTree {
public:
    RegKeyNode& Root(os::RegRoot root) {
        return root == os::RegRoot::ClassesRoot ? classes_root_ : local_machine_;
    }
    const RegKeyNode& Root(os::RegRoot root) const {
        return root == os::RegRoot::ClassesRoot ? classes_root_ : local_machine_;
    }

    RegKeyNode* Find(os::RegRoot root, std::string_view path);
    const RegKeyNode* Find(os::RegRoot root, std::string_view path) const;
    // Finds the key, creating it and its missing parents; *created says whether it was new.
    RegKeyNode* Create(os::RegRoot root, std::string_view path, bool* created = nullptr);
    // Removes a key below the root with everything under it; false when it is missing.
    bool DeleteTree(os::RegRoot root, std::string_view path);

private:
    RegKeyNode local_machine_{"HKEY_LOCAL_MACHINE"};
    RegKeyNode classes_root_{"HKEY_CLASSES_ROOT"};
};

}  // namespace mmr::host

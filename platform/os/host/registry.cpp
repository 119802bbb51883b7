// Host registry adapter: every call reads the .reg store as it is on disk now (cached while
// the file is unchanged), and every change is one locked read-modify-write of the file, so
// several processes share one registry. Handles name a key by its path, as the file may be
// replaced under them.
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/host/registry/registry_store.h"
#include "platform/os/host/file_registry.h"
#include "platform/os/platform_impl.h"
#include "platform/os/registry.h"
#include "platform/os/trace.h"

namespace mmr::os {
namespace {

using host::RegistryStore;
using host::RegKeyNode;
using host::RegTree;

constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;

// The text store cannot hold control characters in names (they would break its lines).
bool PrintableName(const std::string& name) {
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

bool ValidKeyPath(const std::string& path) {
    for (const std::string& part : host::SplitKeyPath(path)) {
        if (part.size() > kMaxKeyName || !PrintableName(part))
            return false;
    }
    return true;
}

class FileRegistry : public Registry {
public:
    // An empty path follows the environment on every call.
    explicit FileRegistry(std::string path) : fixed_path_(std::move(path)) {}

    LONG OpenKey(RegRoot root, const std::string& path, RegKey* out) override {
        if (out == nullptr)
            return kRegInvalidParameter;
        *out = 0;
        if (!ValidKeyPath(path))
            return kRegNotFound;
        std::shared_ptr<const RegTree> tree;
        if (!Read(&tree))
            return kRegFailed;
        if (tree->Find(root, path) == nullptr)
            return kRegNotFound;
        *out = NewHandle(root, path);
        return kRegOk;
    }

    LONG CreateKey(RegRoot root, const std::string& path, RegKey* out) override {
        if (out == nullptr)
            return kRegInvalidParameter;
        *out = 0;
        if (!ValidKeyPath(path))
            return kRegInvalidParameter;
        std::shared_ptr<const RegTree> tree;
        if (!Read(&tree))
            return kRegFailed;
        if (tree->Find(root, path) == nullptr) {
            auto create = [&](RegTree& t) {
                bool created = false;
                t.Create(root, path, &created);
                return created;
            };
            if (!Update(create))
                return kRegFailed;
        }
        *out = NewHandle(root, path);
        return kRegOk;
    }

    LONG QueryValue(RegKey key, const std::string& name, DWORD* type, BYTE* data,
                    DWORD* size) override {
        OpenedKey k;
        if (!Lookup(key, &k))
            return kRegInvalidHandle;
        if (data != nullptr && size == nullptr)
            return kRegInvalidParameter;
        std::shared_ptr<const RegTree> tree;
        const RegKeyNode* node = nullptr;
        if (LONG rc = ReadKey(k, &tree, &node); rc != kRegOk)
            return rc;
        const host::RegValue* v = node->FindValue(name);
        if (v == nullptr)
            return kRegNotFound;
        if (type != nullptr)
            *type = v->type;
        if (size == nullptr)
            return kRegOk;
        const DWORD needed = static_cast<DWORD>(v->data.size());
        LONG rc = kRegOk;
        if (data != nullptr) {
            if (*size < needed)
                rc = kRegMoreData;
            else
                std::copy(v->data.begin(), v->data.end(), data);
        }
        *size = needed;
        return rc;
    }

    LONG SetValue(RegKey key, const std::string& name, DWORD type, const BYTE* data,
                  DWORD size) override {
        OpenedKey k;
        if (!Lookup(key, &k))
            return kRegInvalidHandle;
        if ((data == nullptr && size != 0) || name.size() > kMaxValueName || !PrintableName(name))
            return kRegInvalidParameter;
        return ChangeKey(k, [&](RegKeyNode* node, LONG*) {
            std::vector<BYTE> bytes(data, data + size);
            if (const host::RegValue* old = node->FindValue(name);
                old != nullptr && old->type == type && old->data == bytes)
                return false;  // nothing to write
            node->SetValue(host::RegValue{name, type, std::move(bytes)});
            return true;
        });
    }

    LONG DeleteValue(RegKey key, const std::string& name) override {
        OpenedKey k;
        if (!Lookup(key, &k))
            return kRegInvalidHandle;
        return ChangeKey(k, [&](RegKeyNode* node, LONG* rc) {
            if (node->DeleteValue(name))
                return true;
            *rc = kRegNotFound;
            return false;
        });
    }

    LONG DeleteKeyTree(RegRoot root, const std::string& path) override {
        if (host::SplitKeyPath(path).empty())
            return kRegAccessDenied;  // never a whole root
        LONG rc = kRegOk;
        auto remove = [&](RegTree& t) {
            if (!t.DeleteTree(root, path)) {
                rc = kRegNotFound;
                return false;
            }
            return true;
        };
        if (!Update(remove))
            return kRegFailed;
        return rc;
    }

    LONG EnumKey(RegKey key, DWORD index, std::string* name) override {
        OpenedKey k;
        if (!Lookup(key, &k))
            return kRegInvalidHandle;
        if (name == nullptr)
            return kRegInvalidParameter;
        std::shared_ptr<const RegTree> tree;
        const RegKeyNode* node = nullptr;
        if (LONG rc = ReadKey(k, &tree, &node); rc != kRegOk)
            return rc;
        if (index >= node->children().size())
            return kRegNoMoreItems;
        *name = node->children()[index]->name();
        return kRegOk;
    }

    LONG CloseKey(RegKey key) override {
        std::lock_guard<std::mutex> g(mu_);
        return handles_.erase(key) == 1 ? kRegOk : kRegInvalidHandle;
    }

private:
    struct OpenedKey {
        RegRoot root = RegRoot::LocalMachine;
        std::string path;
    };

    RegKey NewHandle(RegRoot root, const std::string& path) {
        std::lock_guard<std::mutex> g(mu_);
        RegKey h = next_handle_++;
        handles_[h] = OpenedKey{root, path};
        return h;
    }

    bool Lookup(RegKey key, OpenedKey* out) {
        std::lock_guard<std::mutex> g(mu_);
        auto it = handles_.find(key);
        if (it == handles_.end())
            return false;
        *out = it->second;
        return true;
    }

    std::shared_ptr<RegistryStore> Store() {
        std::string path = fixed_path_.empty() ? RegistryStore::DefaultPath() : fixed_path_;
        std::lock_guard<std::mutex> g(mu_);
        if (store_ == nullptr || path != store_requested_path_) {
            store_ = std::make_shared<RegistryStore>(path);
            store_requested_path_ = path;
        }
        return store_;
    }

    bool Read(std::shared_ptr<const RegTree>* tree) {
        std::string error;
        if (Store()->Read(tree, &error))
            return true;
        Report(error);
        return false;
    }

    // The open key's node in the store as it is now; kRegKeyDeleted when it has gone.
    LONG ReadKey(const OpenedKey& k, std::shared_ptr<const RegTree>* tree,
                 const RegKeyNode** node) {
        if (!Read(tree))
            return kRegFailed;
        *node = (*tree)->Find(k.root, k.path);
        return *node != nullptr ? kRegOk : kRegKeyDeleted;
    }

    // One change to the open key's node in one locked read-modify-write. `change(node, &rc)`
    // returns whether it changed anything and may set the result; kRegKeyDeleted when the
    // key has gone.
    template <class F>
    LONG ChangeKey(const OpenedKey& k, F change) {
        LONG rc = kRegOk;
        auto apply = [&](RegTree& t) {
            RegKeyNode* node = t.Find(k.root, k.path);
            if (node == nullptr) {
                rc = kRegKeyDeleted;
                return false;
            }
            return change(node, &rc);
        };
        return Update(apply) ? rc : kRegFailed;
    }

    bool Update(const std::function<bool(RegTree&)>& change) {
        std::string error;
        if (Store()->Update(change, &error))
            return true;
        Report(error);
        return false;
    }

    // A broken store is the user's to fix: say why once on standard error (every time in
    // the trace) instead of failing silently.
    void Report(const std::string& error) {
        MmrTrace("registry: %s\n", error.c_str());
        std::lock_guard<std::mutex> g(mu_);
        if (reported_.insert(error).second)
            std::fprintf(stderr, "mmr registry: %s\n", error.c_str());
    }

    const std::string fixed_path_;
    std::mutex mu_;
    std::shared_ptr<RegistryStore> store_;  // guarded by mu_
    std::string store_requested_path_;      // guarded by mu_
    std::map<RegKey, OpenedKey> handles_;   // guarded by mu_
    RegKey next_handle_ = 1;                // guarded by mu_
    std::set<std::string> reported_;        // guarded by mu_
};

}  // namespace

std::unique_ptr<Registry> MakeFileRegistry(const std::string& path) {
    return std::make_unique<FileRegistry>(path.empty() ? RegistryStore::DefaultPath() : path);
}

Registry& detail::PlatformRegistry() {
    static FileRegistry* registry = new FileRegistry(std::string());
    return *registry;
}

}  // namespace mmr::os

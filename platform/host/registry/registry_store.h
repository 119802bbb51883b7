// The host registry's persistent store: one .reg text file, read fresh whenever it changed
// on disk, rewritten atomically (temporary file, fsync, rename) under an flock'ed lock file
// so that writers in several processes never lose each other's values.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/host/registry/reg_tree.h"

namespace mmr::host {

class RegistryStore {
public:
    // `path` is the .reg file; it need not exist yet (a missing file is an empty registry).
    explicit RegistryStore(std::string path);

    // $MMR_REGISTRY, else ~/.config/mmr/registry.reg.
    static std::string DefaultPath();

    const std::string& path() const { return path_; }

    // The current contents. false with "<file>: line N: ..." in *error when the file is
    // malformed, or the cause when it cannot be read.
    bool Read(std::shared_ptr<const RegTree>* out, std::string* error);

    // Read-modify-write: under the lock the file is read again, `change` edits that copy and
    // returns whether it changed anything; a change is written atomically. A malformed file
    // is never rewritten: false with the error, the file untouched.
    bool Update(const std::function<bool(RegTree&)>& change, std::string* error);

private:
    struct FileId {
        bool exists = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime{};
        bool operator==(const FileId& o) const;
    };

    static FileId IdOf(const struct stat& st);
    bool ReadFile(RegTree* tree, FileId* id, std::string* error) const;
    bool WriteFile(const RegTree& tree, FileId* id, std::string* error) const;

    std::string path_;
    std::mutex mu_;
    FileId cached_id_;                       // guarded by mu_
    std::shared_ptr<const RegTree> cached_;  // guarded by mu_
};

// Test hook: called with the temporary file's path after it has been written and synced
// and before it is renamed over the store (a test kills the writer there).
void SetBeforeRenameHookForTesting(void (*hook)(const std::string& temp_path));

}  // namespace mmr::host

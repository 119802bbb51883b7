/*
 * Keeps a registry tree in one text file shared between processes. Reading stats the path and
 * hands out the cached tree while the file's identity matches the cached one; otherwise the file
 * is opened, checked for ownership and mode, parsed and cached. Updating takes the object's mutex,
 * then the lock file, reads the store afresh, lets the callback edit that copy, and replaces the
 * store by renaming a synced temporary over it. The mutex orders threads that share an object; the
 * lock file orders objects and processes. Errors come back as text beside a false result.
 */
#include "platform/host/registry/registry_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/host/registry/reg_text.h"

namespace mmr::host {
namespace {

// A writer holds the lock for one read-modify-write; waiting longer means it is stuck.
constexpr auto kLockWait = std::chrono::seconds(10);

// Null until a hook is set; atomic because WriteFile may load it on one thread while another
// stores it.
std::atomic<void (*)(const std::string&)> g_beforeRename{nullptr};

// Reads errno, so it must run before any cleanup call that could overwrite it.
std::string Errno(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Owns one descriptor. A failed open can be wrapped directly, since a negative value is never
// closed; copying is deleted because two owners would close the same number twice, by then perhaps
// another file's.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".".
std::string DirName(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// mkdir -p, new directories private.
bool MakeParents(const std::string& dir, std::string* error) {
    struct stat st;
    if (stat(dir.c_str(), &st) == 0)
        return true;
    std::string parent = DirName(dir);
    // The recursion ends at an existing directory, or where DirName returns its own argument ("/"
    // or ".").
    if (parent != dir && !MakeParents(parent, error))
        return false;
    // EEXIST counts as success: another process may have made the directory since the stat above.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = Errno(("cannot create directory " + dir).c_str());
        return false;
    }
    return true;
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the buffer, so each pass resumes at the first byte not yet
        // written.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Temporary files of writers that died before their rename; only called under the lock,
// when no other writer can be between its write and its rename.
void RemoveStaleTemporaries(const std::string& path) {
    std::string dir = DirName(path);
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the file
    // name. A store named registry.reg yields the prefix "registry.reg.tmp-", matching the names
    // WriteFile makes.
    std::string prefix = path.substr(path.rfind('/') + 1) + ".tmp-";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
            unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

// Holds the store's lock file for one read-modify-write.
class StoreLock {
public:
    // The lock sits on a separate file because each write renames a new inode over the store: a
    // lock on the store itself would stay with the replaced inode and no longer exclude later
    // writers. O_NOFOLLOW makes the open fail on a symbolic link.
    bool Acquire(const std::string& path, std::string* error) {
        fd_ = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                   0600);
        if (fd_ < 0) {
            *error = Errno(("cannot open lock file " + path + ".lock").c_str());
            return false;
        }
        // Someone else's lock file (planted beside a store in a shared folder) could be held
        // by them for ever.
        struct stat st;
        if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) ||
            (st.st_uid != geteuid() && st.st_uid != 0)) {
            *error = "lock file " + path + ".lock is not this user's: refused";
            return false;
        }
        auto deadline = std::chrono::steady_clock::now() + kLockWait;
        // flock has no timeout of its own, so the lock is tried without blocking every 2 ms until
        // the deadline.
        while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                *error = Errno(("cannot lock " + path + ".lock").c_str());
                return false;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                *error = path + ".lock is held by another process for too long";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    ~StoreLock() {
        if (fd_ >= 0)
            close(fd_);  // releases the flock
    }

private:
    int fd_ = -1;
};

}  // namespace

// Two default ids are equal, so a store that is still missing also counts as unchanged.
bool RegistryStore::FileId::operator==(const FileId& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
}

RegistryStore::FileId RegistryStore::IdOf(const struct stat& st) {
    FileId id;
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    return id;
}

RegistryStore::RegistryStore(std::string path) : path_(std::move(path)) {
    // Write through a symbolic link to its target rather than replacing the link.
    char resolved[PATH_MAX];
    // realpath fails while the file does not exist, and the path then stays as given. The lock and
    // temporary names derive from the resolved path, so a link and its target share one lock.
    if (realpath(path_.c_str(), resolved) != nullptr)
        path_ = resolved;
}

std::string RegistryStore::DefaultPath() {
    const char* env = std::getenv("MMR_REGISTRY");
    // An empty variable counts as unset, here and for HOME below.
    if (env != nullptr && env[0] != '\0')
        return env;
    const char* home = std::getenv("HOME");
    std::string base;
    if (home != nullptr && home[0] != '\0') {
        base = home;
    } else if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
        base = pw->pw_dir;
    } else {
        base = "/tmp";
    }
    return base + "/.config/mmr/registry.reg";
}

// Whose store it is: a file that another user owns, or that others may write or replace,
// could hold any class's InprocServer32, that is, code this process would load.
static bool TrustedStore(const std::string& path, const struct stat& st, std::string* error) {
    const uid_t me = geteuid();
    if (st.st_uid != me && st.st_uid != 0) {
        *error = "registry file " + path + ": owned by uid " + std::to_string(st.st_uid) +
                 ", not by this user: refused";
        return false;
    }
    // Mode 0644 passes; 0664 and 0646 are refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *error = "registry file " + path + ": writable by other users: refused";
        return false;
    }
    struct stat dir;
    const std::string folder = DirName(path);
    // A writable folder is accepted only with the sticky bit, which keeps users from renaming or
    // removing files they do not own: 1777 passes, 0777 does not.
    if (stat(folder.c_str(), &dir) == 0 &&
        ((dir.st_uid != me && dir.st_uid != 0) ||
         ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (dir.st_mode & S_ISVTX) == 0))) {
        *error = "registry file " + path + ": its folder " + folder +
                 " lets other users replace it: refused";
        return false;
    }
    return true;
}

bool RegistryStore::ReadFile(RegTree* tree, FileId* id, std::string* error) const {
    *id = FileId{};
    // O_NONBLOCK: a FIFO under the store's name must not hold the open.
    Fd fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        // A missing store is an empty registry, not an error, and *id keeps exists == false.
        if (errno == ENOENT) {
            *tree = RegTree();
            return true;
        }
        *error = Errno(("registry file " + path_).c_str());
        return false;
    }
    // Taken from the open descriptor, so the checks apply to the very file that is read, even if
    // the path is renamed over meanwhile.
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        *error = Errno(("registry file " + path_).c_str());
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = "registry file " + path_ + ": not a regular file";
        return false;
    }
    if (!TrustedStore(path_, st, error))
        return false;
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = Errno(("registry file " + path_).c_str());
            return false;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    std::string why;
    if (!ParseRegText(text, tree, &why)) {
        *error = "registry file " + path_ + ": " + why;
        return false;
    }
    *id = IdOf(st);
    return true;
}

// The tree handed out is a shared snapshot: later reads and updates put a new tree in the cache
// and leave this one alone.
bool RegistryStore::Read(std::shared_ptr<const RegTree>* out, std::string* error) {
    std::lock_guard<std::mutex> g(mu_);
    FileId now;
    struct stat st;
    if (stat(path_.c_str(), &st) == 0)
        now = IdOf(st);
    if (cached_ != nullptr && now == cached_id_) {
        *out = cached_;
        return true;
    }
    auto tree = std::make_shared<RegTree>();
    FileId id;
    if (!ReadFile(tree.get(), &id, error))
        return false;
    cached_ = tree;
    cached_id_ = id;
    *out = std::move(tree);
    return true;
}

bool RegistryStore::WriteFile(const RegTree& tree, FileId* id, std::string* error) const {
    const std::string dir = DirName(path_);
    // Made beside the store so that the rename stays within one file system. mkstemp replaces the
    // X's in place, so temp then holds the real name.
    std::string temp = path_ + ".tmp-XXXXXX";
    Fd fd(mkstemp(temp.data()));
    if (fd.get() < 0) {
        *error = Errno(("cannot create a temporary file beside " + path_).c_str());
        return false;
    }
    struct stat st;
    // The new file takes over the permissions of the store it replaces; a first store gets 0600.
    mode_t mode = stat(path_.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
    bool ok = fchmod(fd.get(), mode) == 0 && WriteAll(fd.get(), FormatRegText(tree)) &&
              fsync(fd.get()) == 0;
    if (!ok) {
        *error = Errno(("cannot write " + temp).c_str());
        unlink(temp.c_str());
        return false;
    }
    // The identity the file will have once renamed: taken here, a writer that follows our
    // rename cannot be mistaken for us.
    if (fstat(fd.get(), &st) == 0)
        *id = IdOf(st);
    if (auto hook = g_beforeRename.load())
        hook(temp);
    if (rename(temp.c_str(), path_.c_str()) != 0) {
        *error = Errno(("cannot replace " + path_).c_str());
        unlink(temp.c_str());
        return false;
    }
    // The rename itself is durable only once the directory is synced.
    Fd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failure here is not reported, since the new contents are already in place under the
    // store's name.
    if (dfd.get() >= 0)
        fsync(dfd.get());
    return true;
}

// mu_ is held while the callback runs, so it must not call Read or Update on this same object: the
// mutex is not recursive.
bool RegistryStore::Update(const std::function<bool(RegTree&)>& change, std::string* error) {
    std::lock_guard<std::mutex> g(mu_);
    if (!MakeParents(DirName(path_), error))
        return false;
    StoreLock lock;
    if (!lock.Acquire(path_, error))
        return false;
    // Another process may have written since our last read: start from the file as it is now.
    auto tree = std::make_shared<RegTree>();
    FileId id;
    if (!ReadFile(tree.get(), &id, error))
        return false;
    // The callback may return false only if it left the tree as it was: nothing is written then,
    // yet the tree is cached under the identity of the file just read.
    if (change(*tree)) {
        RemoveStaleTemporaries(path_);
        if (!WriteFile(*tree, &id, error))
            return false;
    }
    cached_ = std::move(tree);
    cached_id_ = id;
    return true;
}

// Applies to every store in the process; nullptr removes the hook.
void SetBeforeRenameHookForTesting(void (*hook)(const std::string& temp_path)) {
    g_beforeRename.store(hook);
}

}  // namespace mmr::host

/*
 * Builds a throwaway directory for one run, points two environment variables into it, and
 * registers classes and a filter module for that run. Create has to succeed before RegisterModule,
 * which puts the module's captured output under path_. Both return false with *error filled on
 * failure. The destructor deletes the whole tree unless keep_ is set.
 */
#include "tools/mmr-play/session_dir.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/com/hresult.h"
#include "platform/host/graph/graph_classes.h"
#include "platform/host/media/media_classes.h"

namespace mmr::play {
namespace {

// Zero-padded to the eight digits of a .reg dword: 5004 gives "0000138c".
std::string Hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

// Runs `call` with the process's standard output going to `path`: the module prints its
// firewall messages there, which are not the player's to show unless registration fails.
template <typename F>
auto WithStdoutTo(const std::string& path, F call) {
    // Text already buffered must leave through the old descriptor, or it would end up in the file.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // If either descriptor is missing, the call still runs, with its output going where it went
    // before.
    if (saved >= 0 && fd >= 0)
        ::dup2(fd, STDOUT_FILENO);
    auto result = call();
    // Pushes what the call printed into the file while descriptor 1 still points there; after the
    // restore it would reach the player's output.
    std::fflush(stdout);
    if (saved >= 0) {
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
    }
    if (fd >= 0)
        ::close(fd);
    return result;
}

}  // namespace

SessionDir::~SessionDir() {
    if (path_.empty() || keep_)
        return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

bool SessionDir::Create(int av_port, std::string* error) {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/mmr-play-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl must be writable and afterwards holds the real
    // name.
    if (::mkdtemp(tmpl.data()) == nullptr) {
        *error = "cannot make a private directory under " +
                 std::filesystem::temp_directory_path().string();
        return false;
    }
    // Set only once the directory exists, so the destructor has nothing to remove after a failed
    // mkdtemp but still clears up after the later failures.
    path_ = tmpl;  // mkdtemp makes it 0700: the channel endpoint's check wants that
    if (::mkdir(channel_dir().c_str(), 0700) != 0) {
        *error = "cannot make " + channel_dir();
        return false;
    }
    std::ofstream reg(registry(), std::ios::binary);
    reg << "Windows Registry Editor Version 5.00\r\n\r\n";
    if (av_port != 0)
        reg << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\tavi\\multimedia support\\port]\r\n"
            << "\"portnumber\"=dword:" << Hex32(static_cast<uint32_t>(av_port)) << "\r\n";
    // Closed before the test because buffered data may fail to reach the disk only at this point.
    reg.close();
    if (!reg) {
        *error = "cannot write " + registry();
        return false;
    }
    ::setenv("MMR_CHANNEL_DIR", channel_dir().c_str(), 1);
    ::setenv("MMR_REGISTRY", registry().c_str(), 1);
    return true;
}

bool SessionDir::RegisterModule(const std::string& module_path, std::string* error) {
    if (FAILED(mmr::host::RegisterGraphClasses()) || FAILED(mmr::media::RegisterMediaClasses())) {
        *error = "the host run time's classes could not be registered";
        return false;
    }
    char absolute[PATH_MAX];
    if (::realpath(module_path.c_str(), absolute) == nullptr) {
        *error = "no filter module at " + module_path;
        return false;
    }
    // Loaded as the host COM run time loads it, so that the classes it registers and the
    // module the graph later creates them from are one copy.
    void* module = ::dlopen(absolute, RTLD_NOW | RTLD_LOCAL);
    // The handle is never closed on any path, so the module and its registered code stay mapped.
    if (module == nullptr) {
        const char* why = ::dlerror();
        *error = std::string("cannot load ") + absolute + ": " + (why ? why : "?");
        return false;
    }
    using Entry = HRESULT (*)();
    auto reg = reinterpret_cast<Entry>(::dlsym(module, "DllRegisterServer"));
    if (reg == nullptr) {
        *error = std::string(absolute) + " has no DllRegisterServer";
        return false;
    }
    const std::string messages = path_ + "/register.out";
    const HRESULT hr = WithStdoutTo(messages, reg);
    if (FAILED(hr)) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(hr));
        *error = std::string("DllRegisterServer of ") + absolute + " failed with " + code +
                 " (its messages: " + messages + ")";
        // The error text names the messages file, so the directory must outlive this object for it
        // to be read.
        keep_ = true;
        return false;
    }
    return true;
}

}  // namespace mmr::play

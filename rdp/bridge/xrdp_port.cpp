// The MMRVDX channel through xrdp's libxrdpapi, loaded with dlopen. The library ships no
// header: its five calls are declared here as the library exports them. Its handle is a
// Unix socket to xrdp-chansrv.
#include <dlfcn.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "rdp/bridge/vc_port.h"

namespace mmr::rdp {
namespace {

constexpr unsigned kCurrentSession = 0xFFFFFFFFu;
constexpr int kVirtualFileHandle = 1;
constexpr const char* kLibrary = "/usr/lib/x86_64-linux-gnu/xrdp/libxrdpapi.so";

using OpenExFn = void* (*)(unsigned session, const char* name, unsigned flags);
using WriteFn = int (*)(void* h, const char* data, unsigned length, unsigned* written);
using ReadFn = int (*)(void* h, unsigned timeout_ms, char* data, unsigned size, unsigned* read);
using CloseFn = int (*)(void* h);
using QueryFn = int (*)(void* h, int what, void** buffer, unsigned* bytes);

class XrdpPort : public VcPort {
public:
    XrdpPort(void* lib, std::string name) : lib_(lib), name_(std::move(name)) {
        // The session's chansrv socket: $XRDP_SOCKET_PATH/xrdp_chansrv_socket_<display>.
        const char* dir = std::getenv("XRDP_SOCKET_PATH");
        const char* display = std::getenv("DISPLAY");
        if (dir != nullptr && display != nullptr && display[0] == ':') {
            const int n = std::atoi(display + 1);
            chansrv_socket_ = std::string(dir) + "/xrdp_chansrv_socket_" + std::to_string(n);
        }
        open_ = reinterpret_cast<OpenExFn>(dlsym(lib, "WTSVirtualChannelOpenEx"));
        write_ = reinterpret_cast<WriteFn>(dlsym(lib, "WTSVirtualChannelWrite"));
        read_ = reinterpret_cast<ReadFn>(dlsym(lib, "WTSVirtualChannelRead"));
        close_ = reinterpret_cast<CloseFn>(dlsym(lib, "WTSVirtualChannelClose"));
        query_ = reinterpret_cast<QueryFn>(dlsym(lib, "WTSVirtualChannelQuery"));
    }
    ~XrdpPort() override { Close(); }

    bool Complete() const { return open_ && write_ && read_ && close_ && query_; }

    bool Open(std::string* error) override {
        Close();
        void* h = open_(kCurrentSession, name_.c_str(), 0);
        if (h == nullptr) {
            *error = "WTSVirtualChannelOpenEx(" + name_ + ") failed: no client has the channel yet";
            return false;
        }
        void* buffer = nullptr;
        unsigned bytes = 0;
        if (query_(h, kVirtualFileHandle, &buffer, &bytes) == 0 || buffer == nullptr ||
            bytes < sizeof(int)) {
            close_(h);
            *error = "WTSVirtualChannelQuery(WTSVirtualFileHandle) failed";
            return false;
        }
        fd_ = *static_cast<int*>(buffer);
        std::free(buffer);
        handle_ = h;
        return true;
    }

    int Fd() const override { return fd_; }

    long Read(uint8_t* data, size_t size) override {
        if (handle_ == nullptr)
            return -1;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            return 0;
        unsigned got = 0;
        const unsigned n = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<unsigned>(size);
        if (read_(handle_, 0, reinterpret_cast<char*>(data), n, &got) == 0)
            return -1;
        // Readable, yet nothing came: the other end has closed.
        if (got == 0 && (p.revents & (POLLHUP | POLLERR | POLLIN)) != 0)
            return -1;
        return static_cast<long>(got);
    }

    long Write(const uint8_t* data, size_t size) override {
        if (handle_ == nullptr)
            return -1;
        unsigned done = 0;
        const unsigned n = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<unsigned>(size);
        if (write_(handle_, reinterpret_cast<const char*>(data), n, &done) == 0)
            return -1;
        return static_cast<long>(done);  // 0: chansrv's socket is full for now
    }

    void Close() override {
        if (handle_ != nullptr)
            close_(handle_);
        handle_ = nullptr;
        fd_ = -1;
    }

    bool ClientPresent() override {
        // While a client is connected, xrdp's process for that connection holds a
        // connection to the session's chansrv socket; it ends when the client goes. chansrv
        // itself goes on opening the channel after the client has gone, and a write would
        // put bytes on a raw stream, so this asks the kernel (/proc/net/unix, readable by
        // every user) instead.
        if (chansrv_socket_.empty())
            return true;  // not in an xrdp session: nothing to tell by
        std::FILE* f = std::fopen("/proc/net/unix", "re");
        if (f == nullptr)
            return true;
        char line[512];
        bool connected = false;
        while (!connected && std::fgets(line, sizeof line, f) != nullptr) {
            // Num RefCount Protocol Flags Type St Inode Path; St 03 is connected.
            char path[400] = {};
            unsigned st = 0;
            if (std::sscanf(line, "%*s %*s %*s %*s %*s %x %*s %399s", &st, path) == 2)
                connected = st == 3 && chansrv_socket_ == path;
        }
        std::fclose(f);
        return connected;
    }

private:
    void* lib_;
    const std::string name_;
    OpenExFn open_ = nullptr;
    WriteFn write_ = nullptr;
    ReadFn read_ = nullptr;
    CloseFn close_ = nullptr;
    QueryFn query_ = nullptr;
    void* handle_ = nullptr;
    int fd_ = -1;
    std::string chansrv_socket_;  // empty outside an xrdp session
};

}  // namespace

std::unique_ptr<VcPort> MakeXrdpPort(const std::string& name, std::string* error) {
    void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* why = dlerror();
        *error = std::string("cannot load ") + kLibrary + ": " + (why ? why : "unknown error");
        return nullptr;
    }
    auto port = std::make_unique<XrdpPort>(lib, name);
    if (!port->Complete()) {
        *error = std::string(kLibrary) + " lacks one of the WTSVirtualChannel calls";
        return nullptr;
    }
    return port;
}

}  // namespace mmr::rdp

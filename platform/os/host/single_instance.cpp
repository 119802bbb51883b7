// Host single-instance marker: an exclusive flock on the session's lock file. flock locks
// belong to the open file description, so a second holder is refused even in this process,
// and the kernel drops the lock when the holder dies.
#include "platform/os/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/os/session.h"
#include "platform/os/single_instance_host.h"
#include "platform/os/trace.h"

namespace mmr::os {
namespace {

class FlockMarker : public SingleInstanceMarker {
public:
    explicit FlockMarker(int fd) : fd_(fd) {}
    ~FlockMarker() override {
        flock(fd_, LOCK_UN);
        close(fd_);
    }

private:
    int fd_;
};

}  // namespace

std::unique_ptr<SingleInstanceMarker> AcquireSingleInstanceMarkerIn(const std::string& dir,
                                                                    int* last_error) {
    if (last_error != nullptr)
        *last_error = 0;
    std::string error;
    if (!PrepareSessionChannelDirectory(dir, &error)) {
        MmrTrace("%s\n", error.c_str());
        if (last_error != nullptr)
            *last_error = EACCES;
        return nullptr;
    }
    std::string path = dir + "/MMRNetworkSingleInstance.lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (last_error != nullptr)
            *last_error = errno;
        return nullptr;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(fd);
        if (last_error != nullptr)
            *last_error = err;
        return nullptr;
    }
    return std::make_unique<FlockMarker>(fd);
}

std::unique_ptr<SingleInstanceMarker> AcquireSingleInstanceMarker(int* last_error) {
    return AcquireSingleInstanceMarkerIn(SessionChannelDirectory(), last_error);
}

}  // namespace mmr::os

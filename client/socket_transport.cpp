#include "client/socket_transport.h"

#include <sys/socket.h>

namespace mmr::client {

bool SocketTransport::Write(const uint8_t* data, size_t size) {
    if (cancelled_.load())
        return false;
    return WriteAll(fd_.Get(), data, size, stop_fd_) == IoResult::kOk;
}

void SocketTransport::Cancel() {
    // The descriptor stays ours until destruction, so no other thread can be handed its
    // number while a read or write on it is still ending.
    if (!cancelled_.exchange(true))
        ::shutdown(fd_.Get(), SHUT_RDWR);
}

}  // namespace mmr::client

// The reference client's AV packet reader: a real AvLink connects over TCP to a loopback
// listener here, which writes the input as the server's AV stream and closes. The first
// input byte says whether the session's video is announced as JPEG frames (so that video
// payloads are decoded). The link must refuse nonsense with a cause and end; payload
// lengths never turn into allocations beyond the link's own bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "client/av_link.h"
#include "netserver/records.h"
#include "fuzz/client/log_check.h"

using namespace mmr;
using namespace mmr::client;

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "client AV: %s\n", what);
    std::abort();
}

// One listener for the whole run; each input is one accepted connection.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            Fail("loopback listener");
        port = ntohs(a.sin_port);
    }
};

// The link's connection, or -1 when the link ended without one (the loopback ran out of
// ports for a moment, say): that input is then not run.
int AcceptOne(int listener, const AvLink& link) {
    for (int waited = 0; waited < 10000; waited += 50) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                Fail("accept");
            return fd;
        }
        if (link.Done())
            return -1;
    }
    Fail("the link neither connected nor ended");
}

// Lets the link close first: it reads to the end, or stops at a refused packet, then
// closes; this side never holds a TIME_WAIT port, and the run never runs out of them.
void FinishStream(int fd) {
    ::shutdown(fd, SHUT_WR);
    uint8_t buf[256];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 10000) == 1 && ::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Listener listener;
    if (size == 0)
        return 0;
    const bool jpeg = data[0] & 1;
    ++data;
    --size;

    ClientConfig config;
    ClientCore core(config);
    core.SetNoticeSink([](const std::string&) {});
    core.SetLogSink(&mmr::fuzz::CheckLogLine);
    uint64_t ends = 0;  // link thread only, read after the join
    {
        AvLinkHooks hooks;
        hooks.on_end_of_stream = [&ends](int32_t) { ++ends; };
        hooks.is_jpeg = [jpeg](int32_t) { return jpeg; };
        hooks.may_read = [](int32_t, const std::atomic<bool>&) { return true; };
        AvLink link(core, 0, 1, htonl(INADDR_LOOPBACK), listener.port, std::move(hooks));
        std::string error;
        if (!link.Start(&error))
            Fail(error.c_str());
        const int fd = AcceptOne(listener.fd, link);
        if (fd < 0)
            return 0;
        size_t sent = 0;
        while (sent < size) {
            const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;  // the link gave up on a refused packet
            sent += static_cast<size_t>(n);
        }
        FinishStream(fd);
    }  // joins the link's thread
    const ClientStats s = core.Stats();
    if (s.av_open != 0)
        Fail("the link ended still counted open");
    if (ends != s.Packets(END_OF_STREAM))
        Fail("END_OF_STREAM packets and end-of-stream calls differ");
    if (s.jpeg_decoded + s.jpeg_errors > s.frames)
        Fail("more JPEG outcomes than video frames");
    return 0;
}

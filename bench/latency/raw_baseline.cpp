// A plain TCP connection on loopback, set up as the server's AV socket and the real-time
// client's are: the accepted side keeps the send buffer Linux gave it at accept time (asked
// for as the server asks), the connecting side has the client's receive buffer.
#include "bench/latency/raw_baseline.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "bench/support/bench_files.h"
#include "tests/support/blocking_io.h"
#include "client/api/mmr_client.h"

namespace mmr::bench {
namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

using mmr::test::ReadAll;

constexpr size_t kHeader = 36;  // an AV packet header

}  // namespace

RawBaseline RawSocketLatencies(const std::vector<RawPacket>& packets, std::string* error) {
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener.fd, 1) != 0 ||
        ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        *error = std::string("listen: ") + std::strerror(errno);
        return {};
    }
    Fd reader(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int rcv = client::kDefaultAvReceiveBuffer;
    ::setsockopt(reader.fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    if (::connect(reader.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        *error = std::string("connect: ") + std::strerror(errno);
        return {};
    }
    Fd writer(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    // The server reads the send buffer at accept time and asks for that size; Linux keeps
    // twice what it is given, so it is given half.
    int size = 0;
    len = sizeof size;
    ::getsockopt(writer.fd, SOL_SOCKET, SO_SNDBUF, &size, &len);
    size = std::max(size, 65536);
    const int half = size / 2 + size % 2;
    ::setsockopt(writer.fd, SOL_SOCKET, SO_SNDBUF, &half, sizeof half);

    size_t largest = kHeader;
    for (const RawPacket& p : packets)
        largest = std::max(largest, p.bytes);
    std::vector<double> written(packets.size(), 0);
    std::thread sender([&] {
        const std::vector<uint8_t> bytes(largest, 0x5A);
        for (size_t i = 0; i < packets.size(); ++i) {
            written[i] = MonoMs();
            if (!mmr::test::WriteAll(writer.fd, bytes.data(), packets[i].bytes))
                return;
        }
    });
    std::vector<uint8_t> in(largest);
    const double t0 = MonoMs();
    std::vector<double> read_at(packets.size(), 0);
    bool ok = true;
    for (size_t i = 0; i < packets.size() && ok; ++i) {
        const double due = t0 + packets[i].read_ms;
        if (const double wait = due - MonoMs(); wait > 0)
            std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(wait));
        ok = ReadAll(reader.fd, in.data(), kHeader);
        read_at[i] = MonoMs();
        ok = ok && ReadAll(reader.fd, in.data(), packets[i].bytes - kHeader);
    }
    sender.join();
    if (!ok) {
        *error = "the connection ended early";
        return {};
    }
    RawBaseline base;
    for (size_t i = 0; i < packets.size(); ++i)
        base.latency.push_back(read_at[i] - written[i]);
    len = sizeof base.send_buffer;
    ::getsockopt(writer.fd, SOL_SOCKET, SO_SNDBUF, &base.send_buffer, &len);
    len = sizeof base.receive_buffer;
    ::getsockopt(reader.fd, SOL_SOCKET, SO_RCVBUF, &base.receive_buffer, &len);
    return base;
}

}  // namespace mmr::bench

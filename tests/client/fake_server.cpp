/*
 * Plays the server's part against a client under test: commands go out and results come back over
 * a Unix stream socket, while a loopback TCP listener waits for the client's AV connection.
 * Exchange is Send followed by Read, so it returns the next message to arrive, whatever its
 * command id. Failures show as false, nullopt or an invalid descriptor, which leaves the assertion
 * to the test.
 */
#include "tests/client/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace mmr::client::testing {

FakeChannel::FakeChannel(const std::string& endpoint) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The struct starts zeroed and one byte is held back, so the path stays NUL-terminated.
    std::strncpy(addr.sun_path, endpoint.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        fd_ = std::move(fd);
}

bool FakeChannel::SendRaw(std::span<const uint8_t> bytes) {
    return WriteAll(fd_.Get(), bytes.data(), bytes.size(), -1) == IoResult::kOk;
}

bool FakeChannel::Send(int32_t id, int32_t session, std::span<const uint8_t> payload) {
    MmrCommand cmd(id, session, payload);
    return SendRaw(cmd.Bytes());
}

std::optional<Message> FakeChannel::Read(int timeout_ms) {
    uint8_t raw[kMmrResultHeaderSize];
    size_t got = 0;
    // Header and payload each get the full timeout_ms, so one Read may wait up to twice that: 10 s
    // with the default of 5000.
    if (ReadFull(fd_.Get(), raw, sizeof raw, -1, &got, timeout_ms) != IoResult::kOk)
        return std::nullopt;
    Message m;
    m.header = MmrDecodeResultHeader(raw);
    // A zero or negative length means no body is read, so the cast below only sees positive
    // values.
    if (m.header.payloadLength > 0) {
        m.payload.resize(static_cast<size_t>(m.header.payloadLength));
        if (ReadFull(fd_.Get(), m.payload.data(), m.payload.size(), -1, &got, timeout_ms) !=
            IoResult::kOk)
            return std::nullopt;
    }
    return m;
}

std::optional<Message> FakeChannel::Exchange(int32_t id, int32_t session,
                                             std::span<const uint8_t> payload) {
    if (!Send(id, session, payload))
        return std::nullopt;
    return Read();
}

bool FakeChannel::ClosedByPeer(int timeout_ms) {
    uint8_t b = 0;
    size_t got = 0;
    // A byte that arrives is consumed and gives false, just as a timeout does. Read pending
    // answers before asking.
    return ReadFull(fd_.Get(), &b, 1, -1, &got, timeout_ms) == IoResult::kEof;
}

FakeAvListener::FakeAvListener() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // The port in sa is still 0, which lets the kernel pick a free one; getsockname then writes
    // the chosen port back into sa. If a step fails, port_ stays 0 and fd_ invalid.
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd.Get(), 4) != 0 ||
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return;
    port_ = ntohs(sa.sin_port);
    fd_ = std::move(fd);
}

UniqueFd FakeAvListener::Accept(int timeout_ms) {
    if (WaitReadable(fd_.Get(), -1, timeout_ms) != IoResult::kOk)
        return UniqueFd();
    return UniqueFd(::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
}

bool SendAv(int fd, const MmrAvHeader& h, std::span<const uint8_t> payload) {
    uint8_t raw[kMmrAvHeaderSize];
    h.Encode(raw);
    return WriteAll(fd, raw, sizeof raw, -1) == IoResult::kOk &&
           (payload.empty() || WriteAll(fd, payload.data(), payload.size(), -1) == IoResult::kOk);
}

std::vector<uint8_t> ConnectSocketPayload(const std::string& address, int32_t port) {
    std::vector<uint8_t> p(kMmrConnectSocketSize);
    MmrConnectSocketPayload c{address, port};
    c.Encode(p.data());
    return p;
}

std::vector<uint8_t> MediaTypePayload(const GUID& subtype, size_t format_bytes) {
    MmrMediaTypeRecord r;
    r.majortype =
        GUID{0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    r.subtype = subtype;
    r.format.assign(format_bytes, 0x5A);
    return r.Encode();
}

}  // namespace mmr::client::testing

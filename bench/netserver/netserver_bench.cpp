// Client-link costs against the raw transport, measured in the same run:
//  - a command round trip (SendCmd of a SET_VOLUME record with wait) over the host
//    channel, against a raw request/response of the same bytes on a Unix socket;
//  - AV throughput (SendAVData) over loopback TCP to a reading peer, against a raw send
//    loop of the same bytes.
// Prints both figures and their ratio. Run: netserver_bench [iterations scale]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "netserver/channel/memory/memory_channel.h"
#include "netserver/process_state.h"
#include "netserver/server_impl.h"
#include "tests/support/blocking_io.h"

using namespace mmr;
using Clock = std::chrono::steady_clock;

namespace {

using mmr::test::ReadAll;
using mmr::test::WriteAll;

// The client's side of the command channel: answers every command with status 0.
void Responder(int fd) {
    // Both the host channel and the raw socket pair are served by this function, so decoding the
    // header and building the reply cost the same on both sides of the ratio.
    uint8_t header[16];
    std::vector<uint8_t> payload;
    while (ReadAll(fd, header, sizeof header)) {
        const MmrCommandHeader h = MmrDecodeCommandHeader(header);
        // The length is signed on the wire; a negative one is treated as no payload. The vector is
        // reused, so repeated commands of one size do not allocate again.
        payload.resize(static_cast<size_t>(std::max(h.payloadLength, 0)));
        if (!ReadAll(fd, payload.data(), payload.size()))
            break;
        std::vector<uint8_t> reply;
        // Only this command's reply carries extra data, which MmrInitializeProxy hands back to its
        // caller.
        if (h.commandId == INITIALIZE_PROXY)
            reply = MmrEncodeResultMessage(h.commandId, h.sessionId, 0,
                                           MmrProxyReply::WithTransportNumber(0).bytes);
        else
            reply = MmrEncodeResultMessage(h.commandId, h.sessionId, 0);
        if (!WriteAll(fd, reply.data(), reply.size()))
            break;
    }
    close(fd);
}

// Sets up a listening Unix socket as the host channel, registers a server over it, then times
// SendCmd and a bare write and read in turn. A failed registration prints a line and gives no
// figures.
void RoundTrip(int iterations) {
    char dir[] = "/tmp/mmr-net-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return;
    // Has to be set before the server is created, so that it looks for the channel socket in this
    // run's own directory.
    setenv("MMR_CHANNEL_DIR", dir, 1);
    const std::string path = std::string(dir) + "/MMRVDX";
    const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    bind(listening, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listening, 1);
    // The socket is already listening, so a connect that arrives before accept simply waits in the
    // queue.
    std::thread responder([&] { Responder(accept(listening, nullptr, nullptr)); });

    auto server = std::make_unique<MmrNetworkServerImpl>();
    int32_t sid = -1;
    MmrProxyReply reply;
    if (server->MmrInitializeProxy(&sid, &reply) != 0) {
        std::printf("round trip: registration failed\n");
        server.reset();
        responder.join();
        return;
    }
    uint8_t volume[4];
    // The negative value is stored as its two's complement, least significant byte first: -2000 is
    // 0xFFFFF830, giving the bytes 30 F8 FF FF.
    MmrPutLe32(volume, static_cast<uint32_t>(-2000));
    const MmrCommand command(SET_VOLUME, sid, volume);

    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    std::thread rawResponder([&] { Responder(pair[1]); });
    const auto& bytes = command.Bytes();
    // Must match the size of a result message without extra data: a larger reply would leave bytes
    // for the next read, a smaller one would block it.
    uint8_t result[24];
    // Batches of both kinds alternate, so a change in the machine's load hits both alike;
    // the best batch of each kind counts.
    double cmdNs = 1e300, rawNs = 1e300;
    // Twenty rounds share the iterations, so 20000 gives batches of 1000. A small scale still gets
    // 100 per batch, to keep the clock reads negligible.
    const int batch = std::max(iterations / 20, 100);
    for (int round = 0; round < 20; ++round) {
        auto t0 = Clock::now();
        for (int i = 0; i < batch; ++i) {
            MmrResult r;
            server->SendCmd(&command, &r, kMmrCommandWait);
        }
        // Time per call within the batch, in nanoseconds; the minimum discards batches slowed by
        // other load.
        cmdNs = std::min(
            cmdNs, std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / batch);
        t0 = Clock::now();
        for (int i = 0; i < batch; ++i) {
            WriteAll(pair[0], bytes.data(), bytes.size());
            ReadAll(pair[0], result, sizeof result);
        }
        rawNs = std::min(
            rawNs, std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / batch);
    }
    // Closing this end makes the responder's next read fail, which ends its loop; joining first
    // would wait forever.
    close(pair[0]);
    rawResponder.join();

    server->MmrDestroyProxy(sid);
    // The server has to go before the join, because the responder keeps reading until its peer
    // closes the channel.
    server.reset();
    responder.join();
    close(listening);
    std::filesystem::remove_all(dir);
    std::printf("round trip SET_VOLUME: SendCmd %.1f us, raw %.1f us, ratio %.2f (target <= 1.3)\n",
                cmdNs / 1000, rawNs / 1000, cmdNs / rawNs);
}

// Drains a TCP connection until it closes; counts the bytes.
void Drain(int fd, std::atomic<uint64_t>* total) {
    // One buffer of 1 MiB is reused, so large packets need few receive calls and the reader is
    // less likely to hold back the sender.
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
        const ssize_t r = recv(fd, buf.data(), buf.size(), 0);
        // 0 means that the peer closed the connection; an error ends the loop in the same way.
        if (r <= 0)
            break;
        total->fetch_add(static_cast<uint64_t>(r));
    }
    close(fd);
}

// Returns the socket, which the caller has to close or pass to Drain, which closes it.
int ConnectLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

// Compares SendAVData with a plain send loop for one payload size. Two helper threads stand in for
// the client: one answers commands from memory, the other, started when the server asks for a
// connection, drains the AV socket.
void Throughput(size_t payloadSize, size_t totalBytes) {
    // At least 64 packets per round, so large payloads are still measured at a small scale. At
    // full scale 256e6 / 1048576 gives 244 packets.
    const int packets = static_cast<int>(std::max<size_t>(totalBytes / payloadSize, 64));
    std::vector<uint8_t> payload(payloadSize, 0x3C);

    // The server, commands in memory, AV data over TCP to a draining peer.
    MmrResetProcessStateForTesting();
    auto provider = std::make_shared<MmrMemoryChannelProvider>();
    MmrServerOptions options;
    options.channels = provider;
    auto server = std::make_unique<MmrNetworkServerImpl>(options);
    std::atomic<uint64_t> serverBytes{0};
    std::thread drain;
    std::atomic<bool> stop{false};
    // Has to run before MmrInitializeProxy and MmrConnectSocket are called, since their results
    // are written by this thread.
    std::thread client([&] {
        std::shared_ptr<MmrMemoryChannelPair> pair = provider->LastPair(5000);
        std::vector<uint8_t> record;
        while (!stop.load()) {
            // The short timeout lets the loop look at stop again when no command arrives.
            if (!pair->PeerReadCommand(&record, 20))
                continue;
            const MmrCommandHeader h = MmrDecodeCommandHeader(record.data());
            if (h.commandId == CONNECT_SOCKET) {
                MmrConnectSocketPayload where;
                MmrConnectSocketPayload::Decode(
                    std::span<const uint8_t>(record).subspan(kMmrCommandHeaderSize), &where);
                const int fd = ConnectLoopback(where.port);
                // Assigning to a thread that is still joinable would terminate the program, so
                // this handles one CONNECT_SOCKET per call of Throughput.
                drain = std::thread(Drain, fd, &serverBytes);
            }
            pair->PeerWrite(
                MmrEncodeResultMessage(h.commandId, h.sessionId, 0,
                                       h.commandId == INITIALIZE_PROXY
                                           ? std::span<const uint8_t>(MmrProxyReply{}.bytes, 16)
                                           : std::span<const uint8_t>()));
        }
    });
    int32_t sid = -1;
    MmrProxyReply reply;
    server->MmrInitializeProxy(&sid, &reply);
    bool failed = server->MmrConnectSocket(sid) != 0;
    MmrAvPacket packet;
    packet.header.packetType = VIDEO_SAMPLE;
    packet.header.payloadLength = static_cast<int32_t>(payloadSize);
    // The packet only points at the payload, and the same packet is sent every time, so the vector
    // must outlive all rounds.
    packet.payload = payload.data();

    // Raw: a default loopback TCP connection, the same bytes in one buffer per packet.
    const int listening = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listening, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    // The port was left at 0, so bind picked a free one; this reads back which.
    getsockname(listening, reinterpret_cast<sockaddr*>(&a), &len);
    listen(listening, 1);
    const int out = ConnectLoopback(ntohs(a.sin_port));
    std::atomic<uint64_t> rawBytes{0};
    // The accept runs here on the main thread, before the new thread starts. The connect above has
    // already completed through the listen queue, so it does not block.
    std::thread rawDrain(Drain, accept(listening, nullptr, nullptr), &rawBytes);
    // Header and payload together, so both loops put the same number of bytes on the wire per
    // packet.
    std::vector<uint8_t> whole(kMmrAvHeaderSize + payloadSize, 0x3C);

    // Alternating rounds; the best of each kind counts.
    double avSec = 1e300, rawSec = 1e300;
    std::vector<double> ratios;  // raw time / server time of each round pair
    for (int round = 0; round < 10 && !failed; ++round) {
        auto t0 = Clock::now();
        // A failed send stops this loop and the rounds; the figures are then discarded below.
        for (int i = 0; i < packets && !failed; ++i)
            failed = server->SendAVData(&packet, sid) != 0;
        const double av = std::chrono::duration<double>(Clock::now() - t0).count();
        t0 = Clock::now();
        for (int i = 0; i < packets; ++i)
            WriteAll(out, whole.data(), whole.size());
        const double raw = std::chrono::duration<double>(Clock::now() - t0).count();
        avSec = std::min(avSec, av);
        rawSec = std::min(rawSec, raw);
        // Above 1 means that the server was faster: raw 0.9 s against 1.0 s through the server
        // gives 0.9.
        ratios.push_back(raw / av);
    }
    // Ends the raw drain's loop, so it must precede the join.
    close(out);
    rawDrain.join();
    close(listening);
    server.reset();  // closes the AV socket: the drain ends
    // Set only after the server is gone, so commands sent during its shutdown still get an answer.
    stop.store(true);
    // The client thread assigns drain, so it must be joined before drain is examined.
    client.join();
    if (drain.joinable())
        drain.join();

    if (failed) {
        std::printf("AV %7zu B payload: the AV connection failed\n", payloadSize);
        MmrResetProcessStateForTesting();
        return;
    }
    // Counts the header too, and serves for both rates because both loops send equally many bytes.
    const double mb = static_cast<double>(packets) * static_cast<double>(whole.size()) / 1e6;
    std::sort(ratios.begin(), ratios.end());
    std::printf(
        "AV %7zu B payload: SendAVData %8.1f MB/s, raw send %8.1f MB/s, ratio of bests %.2f, "
        "median round ratio %.2f%s\n",
        payloadSize, mb / avSec, mb / rawSec, rawSec / avSec, ratios[ratios.size() / 2],
        payloadSize >= 65536 ? " (target >= 0.9)" : "");
    // Clears the process-wide state so that the next payload size starts afresh.
    MmrResetProcessStateForTesting();
}

}  // namespace

// The optional argument multiplies the amount of work: 0.1 asks for 2000 round trips and 25.6 MB
// per round and payload size, subject to the minimums in RoundTrip and Throughput.
int main(int argc, char** argv) {
    const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
    RoundTrip(static_cast<int>(20000 * scale));
    for (size_t size : {size_t{1024}, size_t{16384}, size_t{65536}, size_t{1 << 20}})
        Throughput(size, static_cast<size_t>(256e6 * scale));
    return 0;
}

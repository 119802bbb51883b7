// One playback's worth of the client link, as the renderer drives it, built for both the host
// and the Windows build: registration, the AV connection on a port set in the registry,
// formats, pause and run, samples, a seek's flush, end of stream answered by message 16,
// stop and destroy. The wine suite runs both against mmr-client and compares the client's
// logs. Exit 0 when every step did what it should; each failure is printed.
//   link_session PORT
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "netserver/network_server.h"
#include "netserver/records.h"
#include "platform/os/registry.h"
#include "tools/mmr-linkcheck/payloads.h"

namespace {

using namespace mmr;

std::atomic<int> g_endOfStream{0};

int32_t OnEvent(int32_t eventId, const uint8_t*, int32_t, int32_t) {
    if (eventId == CLIENT_END_OF_STREAM)
        ++g_endOfStream;
    return 0;
}

int g_failures = 0;

void Expect(bool ok, const std::string& what) {
    if (!ok) {
        std::printf("FAILED: %s\n", what.c_str());
        ++g_failures;
    }
}

bool SetPort(DWORD port) {
    os::Registry& reg = os::GetRegistry();
    os::RegKey key = 0;
    if (reg.CreateKey(os::RegRoot::LocalMachine, "software\\tavi\\multimedia support\\port",
                      &key) != os::kRegOk)
        return false;
    const bool ok = os::SetDwordValue(reg, key, "portnumber", port) == os::kRegOk;
    reg.CloseKey(key);
    return ok;
}

void Command(MmrNetworkServer* server, int32_t session, int32_t id,
             const std::vector<uint8_t>& payload = {}) {
    MmrCommand command(id, session, payload);
    MmrResult result;
    const int32_t rc = server->SendCmd(&command, &result, kMmrCommandWait);
    Expect(rc == kMmrOk && result.commandId == id && result.status == 0,
           "command " + std::to_string(id) + ": rc " + std::to_string(rc) + ", status " +
               std::to_string(result.status));
}

void Packet(MmrNetworkServer* server, int32_t session, int32_t type, int64_t start,
            const std::vector<uint8_t>& payload) {
    MmrAvPacket packet;
    packet.header.packetType = type;
    if (!payload.empty()) {
        packet.header.timesValid = 1;
        packet.header.syncPoint = 1;
        packet.header.startTime = start;
        packet.header.stopTime = start + 400000;
    }
    packet.header.payloadLength = static_cast<int32_t>(payload.size());
    packet.payload = payload.empty() ? nullptr : payload.data();
    Expect(server->SendAVData(&packet, session) == kMmrOk,
           "AV packet of type " + std::to_string(type));
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc != 2 || std::atoi(argv[1]) <= 0 || std::atoi(argv[1]) > 65535) {
        std::printf("usage: link_session PORT\n");
        return 2;
    }
    if (!SetPort(static_cast<DWORD>(std::atoi(argv[1])))) {
        std::printf("FAILED: cannot set the AV port in the registry\n");
        return 1;
    }

    int32_t session = -1;
    int32_t result = kMmrFailed;
    MmrProxyReply reply;
    MmrNetworkServer* server = MmrCreateNetworkServerInterface(&session, &result, &reply);
    if (server == nullptr || result != kMmrOk) {
        std::printf("FAILED: registration (server %p, result %d)\n", static_cast<void*>(server),
                    static_cast<int>(result));
        if (server != nullptr)
            MmrDestroyNetworkServerInterface(session);
        return 1;
    }
    server->SetEventCallback(&OnEvent, session);
    Expect(server->MmrConnectSocket(session) == kMmrOk, "AV connection");

    Command(server, session, VIDEO_FORMAT, linkcheck::VideoFormatPayload());
    Command(server, session, AUDIO_FORMAT, linkcheck::AudioFormatPayload());
    Command(server, session, COLOR_KEY, linkcheck::ColorKeyPayload(16, 0, 16));
    Command(server, session, PAUSE);
    Command(server, session, RUN, linkcheck::RunPayload(0));
    const std::vector<uint8_t> sample(4096, 0x5a);
    for (int i = 0; i < 4; ++i) {
        Packet(server, session, VIDEO_SAMPLE, i * 400000LL, sample);
        Packet(server, session, AUDIO_SAMPLE, i * 400000LL, sample);
    }
    // A seek: the flush goes out on the channel, its end on the data connection.
    Command(server, session, BEGINFLUSH);
    Packet(server, session, VIDEO_END_FLUSH, 0, {});
    Packet(server, session, AUDIO_END_FLUSH, 0, {});
    Command(server, session, SET_POSITIONS, linkcheck::SetPositionsPayload(20000000, 40000000));
    Packet(server, session, VIDEO_SAMPLE, 20000000, sample);
    Packet(server, session, END_OF_STREAM, 0, {});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_endOfStream.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Expect(g_endOfStream.load() == 1, "one message 16 after END_OF_STREAM");
    Command(server, session, STOP);
    MmrDestroyNetworkServerInterface(session);
    std::printf("%s\n", g_failures == 0 ? "link session: ok" : "link session: failed");
    return g_failures == 0 ? 0 : 1;
}

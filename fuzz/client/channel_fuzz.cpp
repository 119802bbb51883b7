// The reference client's channel record reader: the input is what a server writes on the
// channel. First the record checks alone, record after record, then a real ChannelConn on a
// Unix-domain socket pair reading the same bytes. The client must refuse nonsense with a
// cause, never crash, and end the connection with nothing left counted open.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <thread>

#include "client/channel_conn.h"
#include "client/command_view.h"
#include "client/jpeg_frame.h"
#include "client/local_address.h"
#include "fuzz/client/log_check.h"

using namespace mmr;
using namespace mmr::client;

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "client channel: %s\n", what.c_str());
    std::abort();
}

// The AV address check stands between the server's text and a connect(): it must take
// exactly what inet_pton takes as dotted-decimal IPv4, and give the same address.
void CheckAddress(const std::string& text) {
    uint32_t ours = 0;
    in_addr ref{};
    const bool ok = ParseIpv4(text, &ours);
    const bool ref_ok =
        text.find('\0') == std::string::npos && ::inet_pton(AF_INET, text.c_str(), &ref) == 1;
    if (ok != ref_ok || (ok && ours != ref.s_addr))
        Fail("ParseIpv4 and inet_pton disagree on \"" + text + "\"");
}

// The reader's checks without the socket: a header, its payload, until the bytes run out or
// a record is refused.
void DecodeRecords(std::span<const uint8_t> in) {
    while (in.size() >= kMmrCommandHeaderSize) {
        const MmrCommandHeader h = MmrDecodeCommandHeader(in.data());
        in = in.subspan(kMmrCommandHeaderSize);
        std::string error;
        if (!CheckCommandHeader(h, &error)) {
            if (error.empty())
                Fail("header refused without a cause");
            return;
        }
        if (in.size() < static_cast<size_t>(h.payloadLength))
            return;
        // A copy of its own, so that a read past the payload is an ASan report.
        std::vector<uint8_t> payload(in.begin(), in.begin() + h.payloadLength);
        in = in.subspan(static_cast<size_t>(h.payloadLength));
        CommandView view;
        JsonLine line;
        if (!DecodeCommandPayload(h, payload, &view, &line, &error)) {
            if (error.empty())
                Fail("payload refused without a cause");
            return;
        }
        mmr::fuzz::CheckLogLine(line.Text());
        // What ChannelConn::Handle dereferences for these commands.
        const int32_t id = h.commandId;
        if ((id == VIDEO_FORMAT || id == AUDIO_FORMAT) && !view.subtype)
            Fail("an accepted format record has no subtype");
        if (id == CONNECT_SOCKET && !view.connect)
            Fail("an accepted CONNECT_SOCKET has no address");
        if (id == CONNECT_SOCKET)
            CheckAddress(view.connect->hostAddress);
        if (id == SET_POSITIONS && !view.positions)
            Fail("an accepted SET_POSITIONS has no positions");
    }
}

// The length's parity picks the URL duration, so that both a URL played to its end and a
// plan voided by a pause or seek are reached.
ClientConfig FuzzConfig(size_t size) {
    ClientConfig c;
    c.av_connect = false;  // the AV reader has a target of its own
    c.play_urls = true;    // runs the playback plan on RUN, PAUSE, SET_POSITIONS
    c.open_url.duration = size % 2 ? 1 : 100'000'000;  // 100 ns or 10 s
    c.commands[BEGINFLUSH].refuse = true;
    c.commands[BEGINFLUSH].status = 3;
    c.subtypes.push_back(SubtypeRule{GuidBytes(kMmrJpegSubtype), 7});
    return c;
}

void RunChannel(const uint8_t* data, size_t size) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        Fail("socketpair");
    ClientCore core(FuzzConfig(size));
    core.SetNoticeSink([](const std::string&) {});
    core.log().SetSink(&mmr::fuzz::CheckLogLine);
    const int server = sv[1];
    {
        ChannelConn conn(core, UniqueFd(sv[0]), 0);
        conn.Start();
        // Answers are read as they come, so the client's writer never blocks on a full
        // socket; it ends when the client closes the channel.
        std::thread drain([server] {
            uint8_t buf[4096];
            while (::read(server, buf, sizeof buf) > 0) {
            }
        });
        size_t sent = 0;
        while (sent < size) {
            const ssize_t n = ::send(server, data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;  // the client closed the channel on a refused record
            sent += static_cast<size_t>(n);
        }
        ::shutdown(server, SHUT_WR);
        drain.join();
    }  // joins the reader and writer
    ::close(server);
    const ClientStats s = core.Stats();
    if (s.channels_open != 0 || s.sessions_live != 0)
        Fail("channel ended with channels_open " + std::to_string(s.channels_open) +
             ", sessions_live " + std::to_string(s.sessions_live));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CheckAddress(std::string(reinterpret_cast<const char*>(data), std::min<size_t>(size, 32)));
    DecodeRecords(std::span<const uint8_t>(data, size));
    RunChannel(data, size);
    return 0;
}

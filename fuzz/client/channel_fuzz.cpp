// The client core's channel input: the input is what a server writes on the channel. First
// the record framer alone, fed whole and in chunks of 1, 7 and 1600 bytes (which must agree),
// then a real ChannelConn taking the same bytes through PushBytes. The client must refuse
// nonsense with a cause, never crash, and end the channel with nothing left counted open.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <chrono>
#include <memory>
#include <vector>

#include "client/channel_conn.h"
#include "client/record_framer.h"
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

// The framer's checks, with each record's payload checked as the handler checks it. The
// same bytes cut into chunks of other sizes must give the same records and the same end.
struct Framed {
    std::vector<std::vector<uint8_t>> records;  // header bytes and payload
    bool stopped = false;
    std::string error;
    bool operator==(const Framed&) const = default;
};

Framed Frame(std::span<const uint8_t> in, size_t chunk) {
    Framed out;
    RecordFramer framer;
    auto on_record = [&](const MmrCommandHeader& h, std::span<const uint8_t> payload) {
        // A copy of its own, so that a read past the payload is an ASan report.
        std::vector<uint8_t> copy(payload.begin(), payload.end());
        CommandView view;
        JsonLine line;
        std::string error;
        std::vector<uint8_t> rec;
        for (int32_t field : {h.commandId, h.reserved, h.sessionId, h.payloadLength}) {
            for (int b = 0; b < 4; ++b)
                rec.push_back(static_cast<uint8_t>(static_cast<uint32_t>(field) >> (8 * b)));
        }
        rec.insert(rec.end(), copy.begin(), copy.end());
        out.records.push_back(std::move(rec));
        if (!DecodeCommandPayload(h, copy, &view, &line, &error)) {
            if (error.empty())
                Fail("payload refused without a cause");
            return false;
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
        return true;
    };
    while (!in.empty() && !out.stopped) {
        const size_t n = std::min(chunk, in.size());
        bool fatal = false;
        if (!framer.Push(in.first(n), on_record, &out.error, &fatal)) {
            if (fatal && out.error.empty())
                Fail("header refused without a cause");
            out.stopped = true;
        }
        in = in.subspan(n);
    }
    if (!out.stopped && !framer.Finish(&out.error) && out.error.empty())
        Fail("an unfinished record ended without a cause");
    return out;
}

void FrameRecords(std::span<const uint8_t> in) {
    const Framed whole = Frame(in, in.size() + 1);
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{1600}}) {
        if (!(Frame(in, chunk) == whole))
            Fail("framing in chunks of " + std::to_string(chunk) + " differs from whole");
    }
}

// Discards what the client answers.
class NullTransport : public ChannelTransport {
public:
    bool Write(const uint8_t*, size_t) override { return true; }
};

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
    ClientCore core(FuzzConfig(size));
    core.SetNoticeSink([](const std::string&) {});
    core.SetLogSink(&mmr::fuzz::CheckLogLine);
    {
        ChannelConn conn(core, std::make_unique<NullTransport>(), 0);
        std::string error;
        if (!conn.Start(&error))
            Fail("channel start: " + error);
        // In chunks as a virtual channel delivers them.
        for (size_t sent = 0; sent < size; sent += 1600) {
            if (!conn.PushBytes(data + sent, std::min<size_t>(1600, size - sent)))
                break;  // the client ended the channel on a refused record
        }
        conn.PushClosed();
        if (!core.WaitUntil([](const ClientStats& s) { return s.channels_open == 0; },
                            std::chrono::seconds(30)))
            Fail("the channel did not end after its input did");
    }  // joins every thread
    const ClientStats s = core.Stats();
    if (s.channels_open != 0 || s.sessions_live != 0)
        Fail("channel ended with channels_open " + std::to_string(s.channels_open) +
             ", sessions_live " + std::to_string(s.sessions_live));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CheckAddress(std::string(reinterpret_cast<const char*>(data), std::min<size_t>(size, 32)));
    FrameRecords(std::span<const uint8_t>(data, size));
    RunChannel(data, size);
    return 0;
}

// The reference client's decoding of what a server sends: a media-type record (as
// VIDEO_FORMAT or AUDIO_FORMAT carry it), then samples, end flushes and an end of stream,
// into the client's libavcodec decoders. Input: byte 0 bit 0 chooses video; a 16-bit
// length and that many record bytes; then items of one kind byte (0 sample, 1 end flush,
// 2 end of stream), a 16-bit length and the payload. A record is taken only when the format
// reader accepts it, and what it accepts stays inside the client's bounds; every log line
// stays one JSON object.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "client/client_core.h"
#include "client/decode/session_media.h"
#include "fuzz/client/log_check.h"
#include "netserver/records.h"
#include "platform/host/media/media_format.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace mmr;
using namespace mmr::client;

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "client decode: %s\n", what);
    std::abort();
}

ClientConfig Config() {
    ClientConfig c;
    c.decode = true;
    return c;
}

uint16_t U16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)quiet;
    if (size < 3)
        return 0;
    const bool video = (data[0] & 1) != 0;
    const size_t recordLen = U16(data + 1);
    if (size < 3 + recordLen)
        return 0;
    const std::span<const uint8_t> record(data + 3, recordLen);

    // The format reader on its own: what it accepts is within bounds.
    MmrMediaTypeRecord type;
    if (MmrMediaTypeRecord::Decode(record, &type)) {
        mmr::media::MediaFormat f;
        std::string error;
        if (mmr::media::ParseMediaFormat(type.majortype, type.subtype, type.formattype, type.format,
                                         &f, &error)) {
            if (f.codecData.size() > mmr::media::kMaxCodecData ||
                f.codecData.size() > type.format.size())
                Fail("codec data larger than the block");
            if (f.video &&
                (f.width <= 0 || f.height <= 0 || f.width > mmr::media::kMaxPictureSide ||
                 f.height > mmr::media::kMaxPictureSide))
                Fail("accepted picture size out of range");
            if (!f.video && (f.channels <= 0 || f.channels > mmr::media::kMaxChannels ||
                             f.sampleRate <= 0 || f.sampleRate > mmr::media::kMaxSampleRate))
                Fail("accepted sound parameters out of range");
        } else if (error.empty()) {
            Fail("refusal without a cause");
        }
    }

    ClientCore core(Config());
    core.log().SetSink([](const std::string& line) { mmr::fuzz::CheckLogLine(line); });
    core.SetNoticeSink([](const std::string&) {});
    SessionMedia media(core, 0);
    std::string why;
    if (!media.SetFormat(1, video, record, &why)) {
        if (why.empty())
            Fail("format refused without a cause");
        return 0;
    }
    size_t at = 3 + recordLen;
    int64_t t = 0;
    while (at + 3 <= size) {
        const uint8_t kind = data[at];
        const size_t len = U16(data + at + 1);
        at += 3;
        if (at + len > size)
            break;
        if (kind % 3 == 0) {
            MmrAvHeader h;
            h.packetType = video ? VIDEO_SAMPLE : AUDIO_SAMPLE;
            h.timesValid = (kind & 0x80) == 0;
            h.syncPoint = (kind & 0x40) != 0;
            h.startTime = t;
            h.stopTime = t + 400000;
            h.payloadLength = static_cast<int32_t>(len);
            media.OnSample(1, h, {data + at, len});
            t += 400000;
        } else if (kind % 3 == 1) {
            media.OnEndFlush(1, video);
        } else {
            media.OnEndOfStream(1);
        }
        at += len;
    }
    media.OnEndOfStream(1);
    media.OnClosed(1);
    return 0;
}

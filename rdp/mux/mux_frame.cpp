/*
 * Writes and reads the 24-byte hello and the 12-byte frame header as little-endian fields, and
 * judges received headers. The first 4 bytes decide which of the two a message is, since a hello's
 * id sits where a frame has its stream number. Decoding a frame header only unpacks it; its limits
 * are applied separately by CheckFrame. No state is kept here, so the caller supplies which
 * streams are open.
 */
#include "rdp/mux/mux_frame.h"

namespace mmr::rdp {
namespace {

void Put32(uint8_t* p, uint32_t v) {
    // Lowest byte first whatever the host's byte order: 0x584D4D52 goes out as 52 4D 4D 58.
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
    // Each byte is widened before its shift, because p[3] << 24 as a plain int would overflow from
    // 0x80 up.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

void EncodeHello(uint32_t kind, uint8_t out[kHelloSize], bool again) {
    // id, reserved, session -1, status = version, payload length 0, flags.
    Put32(out, kHelloId);
    Put32(out + 4, kind);
    Put32(out + 8, 0xFFFFFFFFu);
    Put32(out + 12, kMuxVersion);
    Put32(out + 16, 0);
    Put32(out + 20, again ? 1 : 0);
}

bool HelloAgain(const uint8_t bytes[kHelloSize]) {
    return (Get32(bytes + 20) & 1) != 0;
}

bool StartsHello(const uint8_t* bytes, size_t size) {
    return size >= 4 && Get32(bytes) == kHelloId;
}

std::optional<uint32_t> DecodeHello(const uint8_t bytes[kHelloSize]) {
    // Version and flags are not compared, so a hello with another version still decodes.
    if (Get32(bytes) != kHelloId || Get32(bytes + 8) != 0xFFFFFFFFu || Get32(bytes + 16) != 0)
        return std::nullopt;
    const uint32_t kind = Get32(bytes + 4);
    if (kind != kHelloAsk && kind != kHelloAnswer)
        return std::nullopt;
    return kind;
}

void EncodeFrameHeader(const FrameHeader& h, uint8_t out[kFrameHeaderSize]) {
    Put32(out, h.stream);
    out[4] = static_cast<uint8_t>(h.type);
    out[5] = static_cast<uint8_t>(h.type >> 8);
    out[6] = static_cast<uint8_t>(h.flags);
    out[7] = static_cast<uint8_t>(h.flags >> 8);
    Put32(out + 8, h.length);
}

FrameHeader DecodeFrameHeader(const uint8_t in[kFrameHeaderSize]) {
    FrameHeader h;
    h.stream = Get32(in);
    h.type = static_cast<uint16_t>(in[4] | in[5] << 8);
    h.flags = static_cast<uint16_t>(in[6] | in[7] << 8);
    h.length = Get32(in + 8);
    return h;
}

void AppendFrame(std::vector<uint8_t>* out, uint32_t stream, FrameType type,
                 std::span<const uint8_t> payload) {
    uint8_t head[kFrameHeaderSize];
    EncodeFrameHeader(
        {stream, static_cast<uint16_t>(type), 0, static_cast<uint32_t>(payload.size())}, head);
    out->insert(out->end(), head, head + kFrameHeaderSize);
    // The payload must not point into `out`, whose storage may move as it grows.
    out->insert(out->end(), payload.begin(), payload.end());
}

const char* CheckFrame(const FrameHeader& h, bool from_client, bool open) {
    // Exactly 65536 bytes still passes.
    if (h.length > kMaxFramePayload)
        return "frame too long";
    if (h.flags != 0)
        return "frame flags not 0";
    // Any 16-bit value may be cast to this enum; type 9, say, matches no case and reaches the last
    // return.
    switch (static_cast<FrameType>(h.type)) {
        case FrameType::kData:
            return open ? nullptr : "data for a stream that is not open";
        case FrameType::kClose:
            return open ? nullptr : "close of a stream that is not open";
        case FrameType::kAck:
            if (!from_client)
                return "ack from the bridge";
            if (h.length != 4)
                return "ack length not 4";
            return open ? nullptr : "ack for a stream that is not open";
        case FrameType::kOpen:
            return from_client ? "open from the client" : nullptr;
        case FrameType::kPing:
            return from_client ? "ping from the client" : nullptr;
    }
    return "unknown frame type";
}

}  // namespace mmr::rdp

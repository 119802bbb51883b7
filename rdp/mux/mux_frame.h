// The bridge's framing on the MMRVDX channel when the client add-in has asked for it: the
// hello that switches a channel to framed streams, and the frames that carry several
// server connections over the one channel. Raw channels carry none of this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace mmr::rdp {

// The hello is shaped as a 24-byte result header whose id no command has, so that a server
// that does not know it reads it as a stray result and drops it. Only the bridge answers.
constexpr uint32_t kHelloId = 0x584D4D52;      // "RMMX"
constexpr uint32_t kHelloAsk = 0x4F4C4548;     // "HELO": client to bridge
constexpr uint32_t kHelloAnswer = 0x5855554D;  // "MUUX": bridge to client
constexpr uint32_t kMuxVersion = 1;
constexpr size_t kHelloSize = 24;

// `again`: the add-in's keep-alive hello once it has an answer, so that a bridge that has
// started over (its channel opened anew) finds the framed add-in again.
void EncodeHello(uint32_t kind, uint8_t out[kHelloSize], bool again = false);
// The kind (kHelloAsk or kHelloAnswer) of a hello, or nullopt when the bytes are not one.
std::optional<uint32_t> DecodeHello(const uint8_t bytes[kHelloSize]);
bool HelloAgain(const uint8_t bytes[kHelloSize]);
// Whether bytes that begin a frame (at least 4) begin a hello instead.
bool StartsHello(const uint8_t* bytes, size_t size);

enum class FrameType : uint16_t {
    kOpen = 1,   // bridge to client: a server connection begins on this stream
    kData = 2,   // either way: bytes of the stream
    kClose = 3,  // either way: the stream ends
    kPing = 4,   // bridge to client, stream 0: keep-alive, nothing to answer
    kAck = 5,    // client to bridge: 4-byte count of stream bytes the client has taken
};

constexpr size_t kFrameHeaderSize = 12;
constexpr uint32_t kMaxFramePayload = 64 * 1024;

struct FrameHeader {
    uint32_t stream = 0;
    uint16_t type = 0;
    uint16_t flags = 0;  // 0; anything else is refused
    uint32_t length = 0;
};

void EncodeFrameHeader(const FrameHeader& h, uint8_t out[kFrameHeaderSize]);
FrameHeader DecodeFrameHeader(const uint8_t in[kFrameHeaderSize]);
// Appends one whole frame to `out`.
void AppendFrame(std::vector<uint8_t>* out, uint32_t stream, FrameType type,
                 std::span<const uint8_t> payload = {});
// Why a frame from the peer is refused, or nullptr when it is well formed. `open`: the
// stream is one the receiver has open.
const char* CheckFrame(const FrameHeader& h, bool from_client, bool open);

// Splits a byte stream into frames as they arrive in pieces of any size.
class FrameReader {
public:
    // Feeds bytes; calls on_frame(header, payload) for each whole frame.
    template <class F>
    void Feed(std::span<const uint8_t> bytes, F&& on_frame) {
        buf_.insert(buf_.end(), bytes.begin(), bytes.end());
        size_t at = 0;
        while (buf_.size() - at >= kFrameHeaderSize) {
            const FrameHeader h = DecodeFrameHeader(buf_.data() + at);
            if (buf_.size() - at - kFrameHeaderSize < h.length)
                break;
            on_frame(h, std::span<const uint8_t>(buf_.data() + at + kFrameHeaderSize, h.length));
            at += kFrameHeaderSize + h.length;
        }
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at));
    }
    size_t Buffered() const { return buf_.size(); }
    void Reset() { buf_.clear(); }

private:
    std::vector<uint8_t> buf_;
};

}  // namespace mmr::rdp

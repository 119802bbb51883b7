// Wire records of the client link: command records, result messages, the media-type
// record, AV packet headers and the payloads with more than one field. Every record is
// encoded and decoded field by field, little-endian, in the 32-bit layout the client speaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/wintypes.h"

namespace mmr {

// ---- Command catalog ------------------------------------------------------------------

// Message ids. The server sends 1..9, 11..15 and 17; the client sends 16 unasked.
enum MmrCommandId : int32_t {
    RUN = 1,
    STOP = 2,
    PAUSE = 3,
    BEGINFLUSH = 4,
    VIDEO_FORMAT = 5,
    AUDIO_FORMAT = 6,
    VIDEO_WINDOW = 7,
    SET_VOLUME = 8,
    SET_BALANCE = 9,
    CONNECT_SOCKET = 11,
    COLOR_KEY = 12,
    OPEN_URL = 13,
    INITIALIZE_PROXY = 14,
    DESTROY_PROXY = 15,
    CLIENT_END_OF_STREAM = 16,
    SET_POSITIONS = 17,
};

// Ids the channel reader recognises; anything outside is traced and handled as a result.
constexpr int32_t kMmrMinMessageId = 0;
constexpr int32_t kMmrMaxMessageId = 21;

// Name of a catalog id ("RUN", ...), or nullptr for an id the catalog does not give.
const char* MmrCommandName(int32_t id);

// Waits of SendCmd, in milliseconds.
constexpr uint32_t kMmrNoWait = 0;
constexpr uint32_t kMmrWaitInfinite = 0xFFFFFFFFu;
constexpr uint32_t kMmrCommandWait = 8000;  // most commands
constexpr uint32_t kMmrLongWait = 50000;    // OPEN_URL; the source filter's PAUSE
constexpr uint32_t kMmrAcceptWait = 30000;  // the client's AV connection after CONNECT_SOCKET
constexpr uint32_t kMmrAvSendGrace = 1000;  // a blocked AV send, once Stop asks it to end

// Outcomes of the network server's operations.
constexpr int32_t kMmrOk = 0;
constexpr int32_t kMmrFailed = -1;
constexpr int32_t kMmrTimedOut = -14;

// Largest payload a peer may announce in one message. Larger announcements are refused
// before anything is allocated; the biggest real reply is 40 bytes.
constexpr int32_t kMmrMaxPayload = 16 * 1024 * 1024;

// ---- Command record -------------------------------------------------------------------

constexpr size_t kMmrCommandHeaderSize = 16;

struct MmrCommandHeader {
    int32_t commandId = 0;
    int32_t reserved = 0;
    int32_t sessionId = 0;
    int32_t payloadLength = 0;
};

// A whole command record as it goes on the channel: 16-byte header, then the payload.
class MmrCommand {
public:
    MmrCommand() = default;
    MmrCommand(int32_t commandId, int32_t sessionId, std::span<const uint8_t> payload = {});

    int32_t CommandId() const;
    int32_t SessionId() const;
    int32_t PayloadLength() const;
    std::span<const uint8_t> Payload() const;
    // The bytes to write: 16 + payload length.
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

// Reads a command header (for the client side). `bytes` holds at least 16 bytes.
MmrCommandHeader MmrDecodeCommandHeader(const uint8_t* bytes);

// ---- Result message and result record ---------------------------------------------------

constexpr size_t kMmrResultHeaderSize = 24;

struct MmrResultHeader {
    int32_t commandId = 0;
    int32_t reserved = 0;
    int32_t sessionId = 0;
    int32_t status = 0;
    int32_t payloadLength = 0;  // 0 or less: no payload follows
    int32_t reserved2 = 0;
};

MmrResultHeader MmrDecodeResultHeader(const uint8_t* bytes);         // 24 bytes
void MmrEncodeResultHeader(const MmrResultHeader& h, uint8_t* out);  // 24 bytes

// A whole result message (for the client side): header with the payload length set from
// `payload`, then the payload.
std::vector<uint8_t> MmrEncodeResultMessage(int32_t commandId, int32_t sessionId, int32_t status,
                                            std::span<const uint8_t> payload = {});

// What SendCmd hands its caller. The payload buffer belongs to the caller from the moment
// SendCmd returns; ReleasePayload (or the destructor) gives it back.
struct MmrResult {
    int32_t commandId = 0;
    int32_t reserved = 0;
    int32_t sessionId = 0;
    int32_t status = 0;
    int32_t payloadLength = 0;
    std::vector<uint8_t> payload;  // empty when there is none

    bool HasPayload() const { return !payload.empty(); }
    void ReleasePayload() {
        payload.clear();
        payload.shrink_to_fit();
    }
    void Clear() { *this = MmrResult{}; }
};

// ---- GUIDs ----------------------------------------------------------------------------

constexpr size_t kMmrGuidSize = 16;
void MmrEncodeGuid(const GUID& g, uint8_t* out);
GUID MmrDecodeGuid(const uint8_t* in);

// ---- Media-type record (payload of VIDEO_FORMAT and AUDIO_FORMAT) -------------------------

constexpr size_t kMmrMediaTypeRecordSize = 68;

// The wire fields of an AM_MEDIA_TYPE in its 32-bit layout; pUnk is always sent as 0 and
// the pbFormat pointer is not sent, the format block follows the 68 bytes instead.
struct MmrMediaTypeRecord {
    GUID majortype{};
    GUID subtype{};
    int32_t bFixedSizeSamples = 0;
    int32_t bTemporalCompression = 0;
    uint32_t lSampleSize = 0;
    GUID formattype{};
    std::vector<uint8_t> format;  // cbFormat = format.size()

    // 68 + cbFormat bytes.
    std::vector<uint8_t> Encode() const;
    // Strict: at least 68 bytes and exactly 68 + cbFormat of them; pUnk must be 0.
    static bool Decode(std::span<const uint8_t> bytes, MmrMediaTypeRecord* out);
};

// ---- AV packet ------------------------------------------------------------------------

enum MmrAvPacketType : int32_t {
    AUDIO_SAMPLE = 0,
    VIDEO_SAMPLE = 1,
    AUDIO_END_FLUSH = 2,
    VIDEO_END_FLUSH = 3,
    END_OF_STREAM = 4,
};

constexpr size_t kMmrAvHeaderSize = 36;

struct MmrAvHeader {
    int32_t packetType = 0;
    int32_t timesValid = 0;
    int32_t syncPoint = 0;
    int32_t discontinuity = 0;
    int64_t startTime = 0;
    int64_t stopTime = 0;
    int32_t payloadLength = 0;

    void Encode(uint8_t* out) const;  // 36 bytes
    static MmrAvHeader Decode(const uint8_t* in);
    // A packet without payload (types 2, 3, 4): every field but the type is 0.
    static MmrAvHeader Control(int32_t packetType);
};

// What the filters hand SendAVData: the header, and the payload where it lies (the sample's
// buffer; it is sent from there, not copied).
struct MmrAvPacket {
    MmrAvHeader header;
    const uint8_t* payload = nullptr;  // header.payloadLength bytes
};

// ---- Payloads with more than one field ---------------------------------------------------

// CONNECT_SOCKET: 32-byte NUL-terminated dotted-decimal host address, then int32 port.
constexpr size_t kMmrConnectSocketSize = 36;
constexpr size_t kMmrHostAddressSize = 32;
struct MmrConnectSocketPayload {
    std::string hostAddress;  // at most 31 characters
    int32_t port = 0;

    // false when the address does not fit with its terminator.
    bool Encode(uint8_t* out) const;
    // false when the record is not 36 bytes or the address has no terminator.
    static bool Decode(std::span<const uint8_t> bytes, MmrConnectSocketPayload* out);
};

// INITIALIZE_PROXY: the module's product version as four int32 fields of 16 bits each.
constexpr size_t kMmrProxyVersionSize = 16;
struct MmrProxyVersion {
    int32_t major = 0;
    int32_t minor = 0;
    int32_t build = 0;
    int32_t revision = 0;

    static MmrProxyVersion FromProductVersion(DWORD ms, DWORD ls);
    void Encode(uint8_t* out) const;
    static bool Decode(std::span<const uint8_t> bytes, MmrProxyVersion* out);
};

// Reply of INITIALIZE_PROXY as the filters keep it: 16 raw bytes, the transport number in
// the fourth word.
constexpr size_t kMmrProxyReplySize = 16;
struct MmrProxyReply {
    BYTE bytes[kMmrProxyReplySize] = {};

    int32_t TransportNumber() const;
    static MmrProxyReply WithTransportNumber(int32_t transport);
};

// Reply of OPEN_URL (40 bytes). Bytes the client does not send read as 0.
constexpr size_t kMmrOpenUrlReplySize = 40;
struct MmrOpenUrlReply {
    int32_t videoWidth = 0;            // offset 8
    int32_t videoHeight = 0;           // offset 12
    uint32_t seekingCapabilities = 0;  // offset 24
    int64_t duration = 0;              // offset 32

    void Encode(uint8_t* out) const;  // 40 bytes, uninterpreted bytes 0
    // A shorter reply is read as if padded with zeros; false only for an empty one.
    static bool Decode(std::span<const uint8_t> bytes, MmrOpenUrlReply* out);
};

// SET_POSITIONS: IMediaSeeking::SetPositions arguments in natural alignment (32 bytes).
constexpr size_t kMmrSetPositionsSize = 32;
struct MmrSetPositions {
    int64_t current = 0;
    uint32_t currentFlags = 0;
    int64_t stop = 0;
    uint32_t stopFlags = 0;

    void Encode(uint8_t* out) const;
    static bool Decode(std::span<const uint8_t> bytes, MmrSetPositions* out);
};

// Payload of OPEN_URL: the URL's UTF-16 code units, little-endian, no terminator.
std::vector<uint8_t> MmrEncodeUrl(std::u16string_view url);
bool MmrDecodeUrl(std::span<const uint8_t> bytes, std::u16string* out);

// ---- Little-endian field access -----------------------------------------------------------

inline void MmrPutLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline void MmrPutLe64(uint8_t* p, uint64_t v) {
    MmrPutLe32(p, static_cast<uint32_t>(v));
    MmrPutLe32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline uint32_t MmrGetLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t MmrGetLe64(const uint8_t* p) {
    return static_cast<uint64_t>(MmrGetLe32(p)) | static_cast<uint64_t>(MmrGetLe32(p + 4)) << 32;
}
inline int32_t MmrGetLeI32(const uint8_t* p) {
    return static_cast<int32_t>(MmrGetLe32(p));
}
inline int64_t MmrGetLeI64(const uint8_t* p) {
    return static_cast<int64_t>(MmrGetLe64(p));
}

}  // namespace mmr

/*
 * Converts the link's records between structs and little-endian bytes at fixed offsets, each
 * decoder reading the offsets its encoder writes. Functions that take a bare pointer check no
 * length, so their caller must supply a large enough buffer. Decoders that take a span check its
 * size first and return false with the output untouched when they refuse it. A variable part, such
 * as a format block or command payload, follows its fixed header, which carries its length.
 */
#include "netserver/records.h"

#include <algorithm>
#include <cstring>

namespace mmr {

// Returns string literals, so the caller frees nothing; an unknown id gives nullptr, which must be
// checked before printing.
const char* MmrCommandName(int32_t id) {
    switch (id) {
        case RUN:
            return "RUN";
        case STOP:
            return "STOP";
        case PAUSE:
            return "PAUSE";
        case BEGINFLUSH:
            return "BEGINFLUSH";
        case VIDEO_FORMAT:
            return "VIDEO_FORMAT";
        case AUDIO_FORMAT:
            return "AUDIO_FORMAT";
        case VIDEO_WINDOW:
            return "VIDEO_WINDOW";
        case SET_VOLUME:
            return "SET_VOLUME";
        case SET_BALANCE:
            return "SET_BALANCE";
        case CONNECT_SOCKET:
            return "CONNECT_SOCKET";
        case COLOR_KEY:
            return "COLOR_KEY";
        case OPEN_URL:
            return "OPEN_URL";
        case INITIALIZE_PROXY:
            return "INITIALIZE_PROXY";
        case DESTROY_PROXY:
            return "DESTROY_PROXY";
        case CLIENT_END_OF_STREAM:
            return "CLIENT_END_OF_STREAM";
        case SET_POSITIONS:
            return "SET_POSITIONS";
        default:
            return nullptr;
    }
}

// ---- Command record ----

MmrCommand::MmrCommand(int32_t commandId, int32_t sessionId, std::span<const uint8_t> payload)
    : m_bytes(kMmrCommandHeaderSize + payload.size()) {
    // The header fills bytes 0 to 15: command id, a zero word, session id, payload length. A
    // 3-byte payload stores 3 at offset 12, as the length excludes the header.
    MmrPutLe32(&m_bytes[0], static_cast<uint32_t>(commandId));
    MmrPutLe32(&m_bytes[4], 0);
    MmrPutLe32(&m_bytes[8], static_cast<uint32_t>(sessionId));
    MmrPutLe32(&m_bytes[12], static_cast<uint32_t>(payload.size()));
    // Without a payload the index would lie one past the end of m_bytes, and payload.data() may be
    // null.
    if (!payload.empty())
        std::memcpy(&m_bytes[kMmrCommandHeaderSize], payload.data(), payload.size());
}

int32_t MmrCommand::CommandId() const {
    // A command with no bytes has no header to read; it reports 0 here and in the next two
    // accessors instead of indexing an empty vector.
    return m_bytes.empty() ? 0 : MmrGetLeI32(&m_bytes[0]);
}
int32_t MmrCommand::SessionId() const {
    return m_bytes.empty() ? 0 : MmrGetLeI32(&m_bytes[8]);
}
int32_t MmrCommand::PayloadLength() const {
    return m_bytes.empty() ? 0 : MmrGetLeI32(&m_bytes[12]);
}
std::span<const uint8_t> MmrCommand::Payload() const {
    // Also covers an empty buffer, where subspan would start beyond the end.
    if (m_bytes.size() <= kMmrCommandHeaderSize)
        return {};
    return std::span<const uint8_t>(m_bytes).subspan(kMmrCommandHeaderSize);
}

MmrCommandHeader MmrDecodeCommandHeader(const uint8_t* b) {
    // Reads 16 bytes. The values are matched to the fields by position, so reordering the struct's
    // members would silently swap them.
    return MmrCommandHeader{MmrGetLeI32(b), MmrGetLeI32(b + 4), MmrGetLeI32(b + 8),
                            MmrGetLeI32(b + 12)};
}

// ---- Result message ----

MmrResultHeader MmrDecodeResultHeader(const uint8_t* b) {
    // Reads 24 bytes, again matched by position. The payload length is at offset 16, not 12 as in
    // a command, because the status comes before it.
    return MmrResultHeader{MmrGetLeI32(b),      MmrGetLeI32(b + 4),  MmrGetLeI32(b + 8),
                           MmrGetLeI32(b + 12), MmrGetLeI32(b + 16), MmrGetLeI32(b + 20)};
}

// Writes 24 bytes at the offsets MmrDecodeResultHeader reads; a change to one needs the same
// change in the other.
void MmrEncodeResultHeader(const MmrResultHeader& h, uint8_t* out) {
    MmrPutLe32(out, static_cast<uint32_t>(h.commandId));
    MmrPutLe32(out + 4, static_cast<uint32_t>(h.reserved));
    MmrPutLe32(out + 8, static_cast<uint32_t>(h.sessionId));
    MmrPutLe32(out + 12, static_cast<uint32_t>(h.status));
    MmrPutLe32(out + 16, static_cast<uint32_t>(h.payloadLength));
    MmrPutLe32(out + 20, static_cast<uint32_t>(h.reserved2));
}

std::vector<uint8_t> MmrEncodeResultMessage(int32_t commandId, int32_t sessionId, int32_t status,
                                            std::span<const uint8_t> payload) {
    std::vector<uint8_t> out(kMmrResultHeaderSize + payload.size());
    // The two reserved fields keep the struct's defaults. An 8-byte payload gives payloadLength 8,
    // with the data starting right after the header.
    MmrResultHeader h;
    h.commandId = commandId;
    h.sessionId = sessionId;
    h.status = status;
    h.payloadLength = static_cast<int32_t>(payload.size());
    MmrEncodeResultHeader(h, out.data());
    if (!payload.empty())
        std::memcpy(out.data() + kMmrResultHeaderSize, payload.data(), payload.size());
    return out;
}

// ---- GUID ----

void MmrEncodeGuid(const GUID& g, uint8_t* out) {
    // The three integer parts are written low byte first and Data4 is copied in order. Data2 =
    // 0x1234, for example, becomes 34 12 at offsets 4 and 5.
    MmrPutLe32(out, g.Data1);
    out[4] = static_cast<uint8_t>(g.Data2);
    out[5] = static_cast<uint8_t>(g.Data2 >> 8);
    out[6] = static_cast<uint8_t>(g.Data3);
    out[7] = static_cast<uint8_t>(g.Data3 >> 8);
    std::memcpy(out + 8, g.Data4, 8);
}

GUID MmrDecodeGuid(const uint8_t* in) {
    GUID g{};
    g.Data1 = MmrGetLe32(in);
    // The shift binds tighter than the OR and works on a promoted int, so no bits are lost: bytes
    // 34 12 give 0x34 | 0x1200 = 0x1234.
    g.Data2 = static_cast<uint16_t>(in[4] | in[5] << 8);
    g.Data3 = static_cast<uint16_t>(in[6] | in[7] << 8);
    std::memcpy(g.Data4, in + 8, 8);
    return g;
}

// ---- Media-type record ----

std::vector<uint8_t> MmrMediaTypeRecord::Encode() const {
    std::vector<uint8_t> out(kMmrMediaTypeRecordSize + format.size());
    uint8_t* p = out.data();
    // The fields are placed one by one instead of copying an AM_MEDIA_TYPE, whose pointers change
    // size between 32-bit and 64-bit builds; here pUnk is always four bytes and the format block
    // replaces pbFormat.
    MmrEncodeGuid(majortype, p + 0);                                  // majortype, offset 0
    MmrEncodeGuid(subtype, p + 16);                                   // subtype, offset 16
    MmrPutLe32(p + 32, static_cast<uint32_t>(bFixedSizeSamples));     // offset 32
    MmrPutLe32(p + 36, static_cast<uint32_t>(bTemporalCompression));  // offset 36
    MmrPutLe32(p + 40, lSampleSize);                                  // offset 40
    MmrEncodeGuid(formattype, p + 44);                                // formattype, offset 44
    MmrPutLe32(p + 60, 0);                                            // pUnk, never meaningful
    MmrPutLe32(p + 64, static_cast<uint32_t>(format.size()));         // cbFormat, offset 64
    if (!format.empty())
        std::memcpy(p + kMmrMediaTypeRecordSize, format.data(), format.size());
    return out;
}

bool MmrMediaTypeRecord::Decode(std::span<const uint8_t> bytes, MmrMediaTypeRecord* out) {
    if (bytes.size() < kMmrMediaTypeRecordSize)
        return false;
    const uint8_t* p = bytes.data();
    const uint32_t cbFormat = MmrGetLe32(p + 64);
    // The size check above keeps this unsigned subtraction from wrapping. The format block must
    // fill the rest exactly: 100 bytes need cbFormat 32, and both a truncated block and trailing
    // bytes are refused, as is a nonzero pUnk.
    if (bytes.size() - kMmrMediaTypeRecordSize != cbFormat || MmrGetLe32(p + 60) != 0)
        return false;
    MmrMediaTypeRecord r;
    r.majortype = MmrDecodeGuid(p);
    r.subtype = MmrDecodeGuid(p + 16);
    r.bFixedSizeSamples = MmrGetLeI32(p + 32);
    r.bTemporalCompression = MmrGetLeI32(p + 36);
    r.lSampleSize = MmrGetLe32(p + 40);
    r.formattype = MmrDecodeGuid(p + 44);
    r.format.assign(p + kMmrMediaTypeRecordSize, p + bytes.size());
    *out = std::move(r);
    return true;
}

// ---- AV header ----

void MmrAvHeader::Encode(uint8_t* out) const {
    // Fills 36 bytes: four 32-bit fields, two 64-bit times at offsets 16 and 24, then the payload
    // length at 32. The payload itself is not written here.
    MmrPutLe32(out + 0, static_cast<uint32_t>(packetType));
    MmrPutLe32(out + 4, static_cast<uint32_t>(timesValid));
    MmrPutLe32(out + 8, static_cast<uint32_t>(syncPoint));
    MmrPutLe32(out + 12, static_cast<uint32_t>(discontinuity));
    MmrPutLe64(out + 16, static_cast<uint64_t>(startTime));
    MmrPutLe64(out + 24, static_cast<uint64_t>(stopTime));
    MmrPutLe32(out + 32, static_cast<uint32_t>(payloadLength));
}

MmrAvHeader MmrAvHeader::Decode(const uint8_t* in) {
    MmrAvHeader h;
    h.packetType = MmrGetLeI32(in + 0);
    h.timesValid = MmrGetLeI32(in + 4);
    h.syncPoint = MmrGetLeI32(in + 8);
    h.discontinuity = MmrGetLeI32(in + 12);
    h.startTime = MmrGetLeI64(in + 16);
    h.stopTime = MmrGetLeI64(in + 24);
    h.payloadLength = MmrGetLeI32(in + 32);
    return h;
}

// Sets the type alone; the other fields keep the struct's defaults.
MmrAvHeader MmrAvHeader::Control(int32_t packetType) {
    MmrAvHeader h;
    h.packetType = packetType;
    return h;
}

// ---- CONNECT_SOCKET ----

bool MmrConnectSocketPayload::Encode(uint8_t* out) const {
    // Refusing an address as long as the field leaves room for the terminator: in 32 bytes, 31
    // characters fit and 32 do not. The memset supplies that NUL and clears the rest of the field.
    if (hostAddress.size() >= kMmrHostAddressSize)
        return false;
    std::memset(out, 0, kMmrHostAddressSize);
    std::memcpy(out, hostAddress.data(), hostAddress.size());
    MmrPutLe32(out + kMmrHostAddressSize, static_cast<uint32_t>(port));  // int32 port, offset 32
    return true;
}

bool MmrConnectSocketPayload::Decode(std::span<const uint8_t> bytes, MmrConnectSocketPayload* out) {
    if (bytes.size() != kMmrConnectSocketSize)
        return false;
    // The search stops at the end of the address field, so an unterminated address is refused
    // instead of running on into the port. Bytes between the NUL and the port are ignored.
    const void* nul = std::memchr(bytes.data(), 0, kMmrHostAddressSize);
    if (nul == nullptr)
        return false;
    out->hostAddress.assign(reinterpret_cast<const char*>(bytes.data()),
                            static_cast<const uint8_t*>(nul) - bytes.data());
    out->port = MmrGetLeI32(bytes.data() + kMmrHostAddressSize);
    return true;
}

// ---- INITIALIZE_PROXY ----

MmrProxyVersion MmrProxyVersion::FromProductVersion(DWORD ms, DWORD ls) {
    // Each DWORD packs two 16-bit parts, high word first: ms 0x00060001 gives major 6 and minor 1,
    // ls 0x00640005 gives build 100 and revision 5.
    return MmrProxyVersion{static_cast<int32_t>(ms >> 16), static_cast<int32_t>(ms & 0xFFFF),
                           static_cast<int32_t>(ls >> 16), static_cast<int32_t>(ls & 0xFFFF)};
}

void MmrProxyVersion::Encode(uint8_t* out) const {
    MmrPutLe32(out + 0, static_cast<uint32_t>(major));
    MmrPutLe32(out + 4, static_cast<uint32_t>(minor));
    MmrPutLe32(out + 8, static_cast<uint32_t>(build));
    MmrPutLe32(out + 12, static_cast<uint32_t>(revision));
}

bool MmrProxyVersion::Decode(std::span<const uint8_t> bytes, MmrProxyVersion* out) {
    // The length must match exactly; a shorter or longer version record is refused.
    if (bytes.size() != kMmrProxyVersionSize)
        return false;
    const uint8_t* p = bytes.data();
    *out = MmrProxyVersion{MmrGetLeI32(p), MmrGetLeI32(p + 4), MmrGetLeI32(p + 8),
                           MmrGetLeI32(p + 12)};
    return true;
}

int32_t MmrProxyReply::TransportNumber() const {
    // The number is the little-endian int32 at offset 12 of the reply; WithTransportNumber writes
    // the same place and leaves the other bytes at their defaults.
    return MmrGetLeI32(bytes + 12);
}

MmrProxyReply MmrProxyReply::WithTransportNumber(int32_t transport) {
    MmrProxyReply r;
    MmrPutLe32(r.bytes + 12, static_cast<uint32_t>(transport));
    return r;
}

// ---- OPEN_URL reply ----

void MmrOpenUrlReply::Encode(uint8_t* out) const {
    // Clears the gaps between the fields (offsets 0 to 7, 16 to 23 and 28 to 31), so no stale
    // bytes of the caller's buffer are sent.
    std::memset(out, 0, kMmrOpenUrlReplySize);
    MmrPutLe32(out + 8, static_cast<uint32_t>(videoWidth));
    MmrPutLe32(out + 12, static_cast<uint32_t>(videoHeight));
    MmrPutLe32(out + 24, seekingCapabilities);
    MmrPutLe64(out + 32, static_cast<uint64_t>(duration));
}

bool MmrOpenUrlReply::Decode(std::span<const uint8_t> bytes, MmrOpenUrlReply* out) {
    if (bytes.empty())
        return false;
    // Accepts any length but zero: a short reply is padded with zeros and a longer one is cut. A
    // 16-byte reply thus yields the video size, with seekingCapabilities and duration 0.
    uint8_t full[kMmrOpenUrlReplySize] = {};
    std::memcpy(full, bytes.data(), std::min(bytes.size(), kMmrOpenUrlReplySize));
    out->videoWidth = MmrGetLeI32(full + 8);
    out->videoHeight = MmrGetLeI32(full + 12);
    out->seekingCapabilities = MmrGetLe32(full + 24);
    out->duration = MmrGetLeI64(full + 32);
    return true;
}

// ---- SET_POSITIONS ----

void MmrSetPositions::Encode(uint8_t* out) const {
    MmrPutLe64(out + 0, static_cast<uint64_t>(current));
    MmrPutLe32(out + 8, currentFlags);
    MmrPutLe32(out + 12, 0);  // alignment padding
    MmrPutLe64(out + 16, static_cast<uint64_t>(stop));
    MmrPutLe32(out + 24, stopFlags);
    // Padding as well: it fills bytes 28 to 31 after stopFlags, so the whole record has defined
    // contents.
    MmrPutLe32(out + 28, 0);
}

bool MmrSetPositions::Decode(std::span<const uint8_t> bytes, MmrSetPositions* out) {
    if (bytes.size() != kMmrSetPositionsSize)
        return false;
    const uint8_t* p = bytes.data();
    // The padding words at 12 and 28 are skipped, so nonzero values there do not cause a refusal.
    out->current = MmrGetLeI64(p);
    out->currentFlags = MmrGetLe32(p + 8);
    out->stop = MmrGetLeI64(p + 16);
    out->stopFlags = MmrGetLe32(p + 24);
    return true;
}

// ---- OPEN_URL payload ----

std::vector<uint8_t> MmrEncodeUrl(std::u16string_view url) {
    // Two bytes per UTF-16 unit, low byte first, with no terminator or length of its own: 0x20AC
    // becomes AC 20. A surrogate pair simply passes as two units.
    std::vector<uint8_t> out(url.size() * 2);
    for (size_t i = 0; i < url.size(); ++i) {
        out[2 * i] = static_cast<uint8_t>(url[i]);
        out[2 * i + 1] = static_cast<uint8_t>(url[i] >> 8);
    }
    return out;
}

bool MmrDecodeUrl(std::span<const uint8_t> bytes, std::u16string* out) {
    // An odd count would leave half a unit at the end. Zero bytes are accepted and give an empty
    // string.
    if (bytes.size() % 2 != 0)
        return false;
    out->resize(bytes.size() / 2);
    for (size_t i = 0; i < out->size(); ++i)
        (*out)[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return true;
}

}  // namespace mmr

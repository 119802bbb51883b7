/*
 * Builds the argument bytes for the link check's commands and turns a user's text into a subtype
 * GUID. The two format builders lay out a format block by hand at fixed offsets, put it in an
 * MmrMediaTypeRecord with the matching type GUIDs and return what its Encode gives. The simpler
 * builders write integers in little-endian order straight into a vector of the exact size. No
 * state is kept between calls, so the functions can be called in any order.
 */
#include "tools/mmr-linkcheck/payloads.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "netserver/records.h"

namespace mmr::linkcheck {
namespace {

constexpr GUID kMediaTypeVideo{
    0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID kMediaTypeAudio{
    0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID kSubtypeWmv3{
    0x33564D57, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID kSubtypeWmaV2{
    0x00000161, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID kFormatVideoInfo{
    0x05589F80, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
constexpr GUID kFormatWaveFormatEx{
    0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};

// Stores the low byte first. The caller must have sized the vector to hold at least at + 2 bytes,
// since operator[] checks nothing.
void Put16(std::vector<uint8_t>* b, size_t at, uint16_t v) {
    (*b)[at] = static_cast<uint8_t>(v);
    (*b)[at + 1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

// The reference is to a constant with static storage, so it stays valid for the whole run.
const GUID& DefaultVideoSubtype() {
    return kSubtypeWmv3;
}
const GUID& DefaultAudioSubtype() {
    return kSubtypeWmaV2;
}

// Tries three readings in order: a full GUID, a FOURCC, then a number. `out` is written only on
// success, so a caller's earlier value survives a false return.
bool ParseSubtype(const std::string& text, GUID* out) {
    std::string t = text;
    if (t.size() == 38 && t.front() == '{' && t.back() == '}')
        t = t.substr(1, 36);
    if (t.size() == 36) {
        // `tail` catches leftovers: a clean GUID converts exactly 11 fields, while a further
        // character would make it 12. The dash positions are checked as well because %8x and the
        // like also accept shorter fields.
        unsigned d1 = 0, d2 = 0, d3 = 0, b[8] = {};
        char tail = 0;
        if (std::sscanf(t.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &d1, &d2, &d3, &b[0],
                        &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &tail) != 11 ||
            t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-')
            return false;
        out->Data1 = d1;
        out->Data2 = static_cast<uint16_t>(d2);
        out->Data3 = static_cast<uint16_t>(d3);
        for (int i = 0; i < 8; ++i)
            out->Data4[i] = static_cast<uint8_t>(b[i]);
        return true;
    }
    // Only Data1 is replaced below; the other fields already hold the base that FOURCC and format
    // tag subtypes share.
    GUID g = kSubtypeWmv3;  // the standard base {XXXXXXXX-0000-0010-8000-00AA00389B71}
    // Tested before the number, so four printable characters are always a FOURCC, even when all
    // are digits.
    if (t.size() == 4 &&
        std::all_of(t.begin(), t.end(), [](char c) { return c > 32 && c < 127; })) {
        // The first character lands in the lowest byte: "WMV3" is 57 4D 56 33 in hex and gives
        // 0x33564D57, the Data1 of kSubtypeWmv3. The inner cast to uint8_t keeps a signed char
        // from being sign-extended.
        g.Data1 = static_cast<uint32_t>(static_cast<uint8_t>(t[0])) |
                  static_cast<uint32_t>(static_cast<uint8_t>(t[1])) << 8 |
                  static_cast<uint32_t>(static_cast<uint8_t>(t[2])) << 16 |
                  static_cast<uint32_t>(static_cast<uint8_t>(t[3])) << 24;
        *out = g;
        return true;
    }
    char* end = nullptr;
    // Base 0 takes hexadecimal and decimal alike: "0x0161" and "353" both give 0x161, the WMA v2
    // tag.
    const unsigned long tag = std::strtoul(t.c_str(), &end, 0);
    // Empty text needs its own test, because strtoul then stops at the terminator just as it does
    // after a good number. The upper limit is there because a format tag has 16 bits.
    if (t.empty() || *end != '\0' || tag > 0xFFFF)
        return false;
    g.Data1 = static_cast<uint32_t>(tag);
    *out = g;
    return true;
}

// The block is 88 bytes: 48 before the BITMAPINFOHEADER plus its 40. Fields not set here, rcSource
// among them, stay zero.
std::vector<uint8_t> VideoFormatPayload(const GUID* subtype) {
    const GUID& st = subtype != nullptr ? *subtype : kSubtypeWmv3;
    // VIDEOINFOHEADER: rcSource, rcTarget, bit rate, error rate, frame time, then the
    // BITMAPINFOHEADER at offset 48.
    std::vector<uint8_t> vih(88, 0);
    MmrPutLe32(&vih[24], 320);       // rcTarget.right
    MmrPutLe32(&vih[28], 240);       // rcTarget.bottom
    MmrPutLe32(&vih[32], 1000000);   // dwBitRate
    // Counted in units of 100 ns: 400000 is 40 ms a frame.
    MmrPutLe64(&vih[40], 400000);    // AvgTimePerFrame: 25 frames per second
    MmrPutLe32(&vih[48], 40);        // biSize
    MmrPutLe32(&vih[52], 320);       // biWidth
    MmrPutLe32(&vih[56], 240);       // biHeight
    Put16(&vih, 60, 1);              // biPlanes
    Put16(&vih, 62, 24);             // biBitCount
    // Follows the subtype, so that the header and the media type name the same codec.
    MmrPutLe32(&vih[64], st.Data1);  // biCompression
    MmrMediaTypeRecord r;
    r.majortype = kMediaTypeVideo;
    r.subtype = st;
    r.bTemporalCompression = 1;
    r.formattype = kFormatVideoInfo;
    r.format = vih;
    return r.Encode();
}

// The block is 18 bytes, a WAVEFORMATEX whose last field, cbSize, stays zero: no codec data
// follows it.
std::vector<uint8_t> AudioFormatPayload(const GUID* subtype) {
    const GUID& st = subtype != nullptr ? *subtype : kSubtypeWmaV2;
    std::vector<uint8_t> wfx(18, 0);
    // Keeps the low 16 bits of Data1, which for a format tag subtype are the tag itself, 0x0161 by
    // default.
    Put16(&wfx, 0, static_cast<uint16_t>(st.Data1));  // wFormatTag
    Put16(&wfx, 2, 2);                                // nChannels
    MmrPutLe32(&wfx[4], 44100);                       // nSamplesPerSec
    MmrPutLe32(&wfx[8], 16000);                       // nAvgBytesPerSec
    Put16(&wfx, 12, 2973);                            // nBlockAlign
    Put16(&wfx, 14, 16);                              // wBitsPerSample
    MmrMediaTypeRecord r;
    r.majortype = kMediaTypeAudio;
    r.subtype = st;
    r.bFixedSizeSamples = 1;
    // Same value as nBlockAlign above; change the two together.
    r.lSampleSize = 2973;
    r.formattype = kFormatWaveFormatEx;
    r.format = wfx;
    return r.Encode();
}

std::vector<uint8_t> RunPayload(int64_t start) {
    std::vector<uint8_t> p(8);
    MmrPutLe64(p.data(), static_cast<uint64_t>(start));
    return p;
}

// The casts keep the two's complement bits, so a left of -1 goes out as FF FF FF FF.
std::vector<uint8_t> VideoWindowPayload(int32_t left, int32_t top, int32_t width, int32_t height) {
    std::vector<uint8_t> p(16);
    MmrPutLe32(&p[0], static_cast<uint32_t>(left));
    MmrPutLe32(&p[4], static_cast<uint32_t>(top));
    MmrPutLe32(&p[8], static_cast<uint32_t>(width));
    MmrPutLe32(&p[12], static_cast<uint32_t>(height));
    return p;
}

std::vector<uint8_t> Int32Payload(int32_t value) {
    std::vector<uint8_t> p(4);
    MmrPutLe32(p.data(), static_cast<uint32_t>(value));
    return p;
}

std::vector<uint8_t> ColorKeyPayload(int32_t red, int32_t green, int32_t blue) {
    std::vector<uint8_t> p(12);
    MmrPutLe32(&p[0], static_cast<uint32_t>(red));
    MmrPutLe32(&p[4], static_cast<uint32_t>(green));
    MmrPutLe32(&p[8], static_cast<uint32_t>(blue));
    return p;
}

// Both flags say absolute, so `current` and `stop` are each a position and not an offset from the
// present one.
std::vector<uint8_t> SetPositionsPayload(int64_t current, int64_t stop) {
    constexpr uint32_t kAbsolutePositioning = 0x1;
    MmrSetPositions s;
    s.current = current;
    s.currentFlags = kAbsolutePositioning;
    s.stop = stop;
    s.stopFlags = kAbsolutePositioning;
    std::vector<uint8_t> p(kMmrSetPositionsSize);
    s.Encode(p.data());
    return p;
}

// The .invalid top-level domain is reserved and never resolves, so a client can't really open
// this; a refusal is an outcome the report counts apart from failures.
std::vector<uint8_t> OpenUrlPayload() {
    return MmrEncodeUrl(u"http://linkcheck.invalid/clip.mpg");
}

}  // namespace mmr::linkcheck

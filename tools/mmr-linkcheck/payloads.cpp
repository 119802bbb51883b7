/*
 * Builds the payload bytes for the link check's commands. The two format functions place the
 * fields of a format block by hand at fixed offsets, in little-endian order, and wrap it in a
 * media type record that encodes itself. Most of the others write their arguments into a vector of
 * the exact size. Nothing is kept between calls.
 */
#include "tools/mmr-linkcheck/payloads.h"

#include "netserver/records.h"

namespace mmr::linkcheck {
namespace {

// Data1 of a subtype reappears in the format block: biCompression is read from kSubtypeWmv3, and
// 0x161 is also the audio wFormatTag. Change them together.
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

// Low byte first, so 0x0161 is stored as 0x61, 0x01. at + 1 must lie inside the vector.
void Put16(std::vector<uint8_t>* b, size_t at, uint16_t v) {
    (*b)[at] = static_cast<uint8_t>(v);
    (*b)[at + 1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

std::vector<uint8_t> VideoFormatPayload() {
    // VIDEOINFOHEADER: rcSource, rcTarget, bit rate, error rate, frame time, then the
    // BITMAPINFOHEADER at offset 48.
    std::vector<uint8_t> vih(88, 0);
    // The size of 88 is 48 plus the 40 bytes of the BITMAPINFOHEADER. Fields not written here stay
    // 0, rcSource among them.
    MmrPutLe32(&vih[24], 320);                 // rcTarget.right
    MmrPutLe32(&vih[28], 240);                 // rcTarget.bottom
    MmrPutLe32(&vih[32], 1000000);             // dwBitRate
    MmrPutLe64(&vih[40], 400000);              // AvgTimePerFrame: 25 frames per second
    MmrPutLe32(&vih[48], 40);                  // biSize
    MmrPutLe32(&vih[52], 320);                 // biWidth
    MmrPutLe32(&vih[56], 240);                 // biHeight
    Put16(&vih, 60, 1);                        // biPlanes
    Put16(&vih, 62, 24);                       // biBitCount
    MmrPutLe32(&vih[64], kSubtypeWmv3.Data1);  // biCompression
    MmrMediaTypeRecord r;
    r.majortype = kMediaTypeVideo;
    r.subtype = kSubtypeWmv3;
    r.bTemporalCompression = 1;
    r.formattype = kFormatVideoInfo;
    r.format = vih;
    return r.Encode();
}

std::vector<uint8_t> AudioFormatPayload() {
    std::vector<uint8_t> wfx(18, 0);
    Put16(&wfx, 0, 0x0161);      // wFormatTag
    Put16(&wfx, 2, 2);           // nChannels
    MmrPutLe32(&wfx[4], 44100);  // nSamplesPerSec
    MmrPutLe32(&wfx[8], 16000);  // nAvgBytesPerSec
    // At 16000 bytes per second a block lasts about 186 ms. lSampleSize below repeats this number.
    Put16(&wfx, 12, 2973);       // nBlockAlign
    Put16(&wfx, 14, 16);         // wBitsPerSample
    MmrMediaTypeRecord r;
    r.majortype = kMediaTypeAudio;
    r.subtype = kSubtypeWmaV2;
    r.bFixedSizeSamples = 1;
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

// The last two values are a size, not the right and bottom edges.
std::vector<uint8_t> VideoWindowPayload(int32_t left, int32_t top, int32_t width, int32_t height) {
    std::vector<uint8_t> p(16);
    MmrPutLe32(&p[0], static_cast<uint32_t>(left));
    MmrPutLe32(&p[4], static_cast<uint32_t>(top));
    MmrPutLe32(&p[8], static_cast<uint32_t>(width));
    MmrPutLe32(&p[12], static_cast<uint32_t>(height));
    return p;
}

// The cast keeps the bits of a negative value: -1000 becomes 0xFFFFFC18, stored as 18 FC FF FF.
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

std::vector<uint8_t> SetPositionsPayload(int64_t current, int64_t stop) {
    constexpr uint32_t kAbsolutePositioning = 0x1;
    MmrSetPositions s;
    s.current = current;
    s.currentFlags = kAbsolutePositioning;
    s.stop = stop;
    s.stopFlags = kAbsolutePositioning;
    // Encode gets a bare pointer, so the vector needs its full size first.
    std::vector<uint8_t> p(kMmrSetPositionsSize);
    s.Encode(p.data());
    return p;
}

// The .invalid domain is reserved and never resolves, so no real host is named.
std::vector<uint8_t> OpenUrlPayload() {
    return MmrEncodeUrl(u"http://linkcheck.invalid/clip.mpg");
}

}  // namespace mmr::linkcheck

/*
 * Splits a JPEG byte stream into marker segments and measures its scan data. ParseJpeg has two
 * states: outside a scan each step must start at a marker, and after SOS it walks entropy-coded
 * data until a marker ends the scan. It stops at EOI, or sets error at the first malformed spot
 * and keeps the segments found so far.
 */
#include "tests/jpeg/jpeg_markers.h"

namespace {

// These markers have no length field; reading one after them would swallow the bytes that follow.
bool Standalone(uint8_t marker) {
    return marker == 0xD8 || marker == 0xD9 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01;
}

}  // namespace

JpegStream ParseJpeg(const uint8_t* data, size_t size) {
    JpegStream stream;
    size_t pos = 0;
    bool inScan = false;
    while (pos < size) {
        if (inScan) {
            // Entropy-coded data: 0xFF 0x00 is a stuffed byte and restart markers belong to
            // the scan; any other marker ends it.
            if (data[pos] != 0xFF || pos + 1 >= size || data[pos + 1] == 0x00 ||
                (data[pos + 1] >= 0xD0 && data[pos + 1] <= 0xD7)) {
                if (data[pos] == 0xFF && pos + 1 < size && data[pos + 1] != 0x00)
                    stream.restartMarkers += 1;
                else
                    stream.entropyBytes += 1;
                // A stuffed pair FF 00 advances two bytes but was counted as one entropy byte; a
                // lone FF at the very end advances one.
                pos += data[pos] == 0xFF && pos + 1 < size ? 2 : 1;
                continue;
            }
            inScan = false;
        }
        if (data[pos] != 0xFF || pos + 1 >= size) {
            stream.error = "expected a marker at offset " + std::to_string(pos);
            return stream;
        }
        const uint8_t marker = data[pos + 1];
        pos += 2;
        JpegSegment segment{marker, {}};
        if (!Standalone(marker)) {
            if (pos + 2 > size) {
                stream.error = "truncated segment length";
                return stream;
            }
            // The big-endian length includes its own two bytes: 00 43 is 67, leaving 65 bytes of
            // payload.
            const size_t length = size_t(data[pos]) << 8 | data[pos + 1];
            if (length < 2 || pos + length > size) {
                stream.error = "bad segment length at offset " + std::to_string(pos);
                return stream;
            }
            segment.payload.assign(data + pos + 2, data + pos + length);
            pos += length;
        }
        stream.segments.push_back(std::move(segment));
        if (marker == 0xD9) {
            stream.endOffset = pos;
            return stream;
        }
        if (marker == 0xDA)
            inScan = true;
    }
    stream.error = "no end-of-image marker";
    return stream;
}

// The pointers refer into stream.segments, so the stream must outlive them and stay unmodified.
std::vector<const JpegSegment*> SegmentsOf(const JpegStream& stream, uint8_t marker) {
    std::vector<const JpegSegment*> found;
    for (const auto& segment : stream.segments) {
        if (segment.marker == marker)
            found.push_back(&segment);
    }
    return found;
}

// A small parser of JPEG interchange streams for checking what the encoder writes: the
// marker segments in order, with their payloads, up to the end-of-image marker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct JpegSegment {
    uint8_t marker;                // the byte after 0xFF (0xD8 SOI, 0xDB DQT, ...)
    std::vector<uint8_t> payload;  // the segment's bytes after its length field
};

struct JpegStream {
    std::vector<JpegSegment> segments;  // SOI first; EOI last when the stream is whole
    size_t entropyBytes = 0;            // bytes of entropy-coded data after SOS
    size_t restartMarkers = 0;          // RSTn markers inside the scan
    size_t endOffset = 0;               // offset just past EOI
    std::string error;                  // empty when the stream parsed to EOI
};

JpegStream ParseJpeg(const uint8_t* data, size_t size);

// Segments with this marker, in stream order.
std::vector<const JpegSegment*> SegmentsOf(const JpegStream& stream, uint8_t marker);

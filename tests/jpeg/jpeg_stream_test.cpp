// What every encoded image carries: the segment sequence, the JFIF header, the quality-75
// tables, the 4:2:0 frame header and the standard Huffman tables.
#include <gtest/gtest.h>

#include <memory>

#include "renderer/jpeg/jpeg_encoder.h"
#include "tests/jpeg/annex_k_tables.h"
#include "tests/jpeg/jpeg_markers.h"
#include "tests/jpeg/test_picture.h"

namespace {

constexpr uint8_t kSOI = 0xD8, kAPP0 = 0xE0, kDQT = 0xDB, kSOF0 = 0xC0, kDHT = 0xC4, kDRI = 0xDD,
                  kSOS = 0xDA, kEOI = 0xD9;

// Reads a big-endian 16-bit value, so 01 40 gives 320. There is no bounds check: callers assert
// the payload size first.
int Word(const std::vector<uint8_t>& bytes, size_t at) {
    return bytes[at] << 8 | bytes[at + 1];
}

// Each test calls EncodePicture first and then inspects stream_. The helper returns void because
// the ASSERT macros require it.
class JpegStreamTest : public ::testing::Test {
protected:
    // Encodes the test picture and parses the image; the geometry is the source's.
    void EncodePicture(int width, int height, int frameWidth, int frameHeight) {
        // A new encoder for each call, so that a test looping over several geometries carries no
        // buffers or tables from one to the next.
        encoder_.reset(MmrCreateJpegEncoder());
        ASSERT_NE(encoder_, nullptr);
        const auto frame = MakeYuy2(width, height);
        BYTE* image = nullptr;
        LONG size = 0;
        ASSERT_EQ(encoder_->Encode(frame.data(), LONG(frame.size()), MMR_JPEG_INPUT_YUY2, width,
                                   height, frameWidth, frameHeight, &image, &size),
                  0);
        size_ = size_t(size);
        // The image lies in the encoder's own buffer, but parsing copies the payloads out, so the
        // tests read stream_ and need no image pointer.
        stream_ = ParseJpeg(image, size_);
        ASSERT_EQ(stream_.error, "");
    }

    std::unique_ptr<MmrJpegEncoder> encoder_;
    JpegStream stream_;
    size_t size_ = 0;
};

TEST_F(JpegStreamTest, SegmentsComeInBaselineOrderWithoutRestartsAndEndTheImage) {
    EncodePicture(320, 240, 320, 240);
    std::vector<uint8_t> markers;
    for (const auto& segment : stream_.segments)
        markers.push_back(segment.marker);
    // Our layout: the tables before the frame header, the Huffman tables before the scan.
    const std::vector<uint8_t> expected = {kSOI, kAPP0, kDQT, kDQT, kSOF0, kDHT,
                                           kDHT, kDHT,  kDHT, kSOS, kEOI};
    // Comparing the whole list catches a missing, repeated or misplaced segment at once, including
    // anything written between the scan and EOI.
    EXPECT_EQ(markers, expected);
    EXPECT_TRUE(SegmentsOf(stream_, kDRI).empty());
    EXPECT_EQ(stream_.restartMarkers, 0u);
    EXPECT_GT(stream_.entropyBytes, 0u);
    EXPECT_EQ(stream_.endOffset, size_) << "the reported size ends exactly at EOI";
}

TEST_F(JpegStreamTest, Jfif102HeaderWithAspectRatioDensityAndNoThumbnail) {
    EncodePicture(320, 240, 320, 240);
    const auto app0 = SegmentsOf(stream_, kAPP0);
    ASSERT_EQ(app0.size(), 1u);
    const std::vector<uint8_t> expected = {'J', 'F', 'I', 'F', 0,  // identifier
                                           1,   2,                 // version 1.02
                                           0,                      // units: aspect ratio
                                           0,   1,   0,   1,       // density 1 x 1
                                           0,   0};                // no thumbnail
    // Equality of the whole payload also fixes its length at 14 bytes, so stray bytes after the
    // thumbnail size would fail.
    EXPECT_EQ(app0[0]->payload, expected);
}

TEST_F(JpegStreamTest, QuantisationTablesAreAnnexKScaledForQuality75) {
    EncodePicture(320, 240, 320, 240);
    const auto dqt = SegmentsOf(stream_, kDQT);
    ASSERT_EQ(dqt.size(), 2u);
    const auto zigzag = ZigZagOrder();
    // The order matters: the index is also the table id expected in the segment, 0 for luminance
    // and 1 for chrominance.
    const std::array<int, 64>* bases[2] = {&kLuminanceQuant, &kChrominanceQuant};
    for (int table = 0; table < 2; ++table) {
        const auto& payload = dqt[table]->payload;
        ASSERT_EQ(payload.size(), 65u) << "one 8-bit table per segment";
        EXPECT_EQ(payload[0], table) << "precision 0 (8-bit), table id " << table;
        for (int k = 0; k < 64; ++k) {
            // The segment stores its entries in zig-zag order, so position k is looked up in the
            // base table through zigzag[k].
            const int base = (*bases[table])[zigzag[k]];
            // Quality 75 halves the base table, rounding halves up: the usual (base * 50 + 50) /
            // 100 equals (base + 1) / 2 in integers, so 16 gives 8 and 17 gives 9.
            EXPECT_EQ(payload[1 + k], (base + 1) / 2)
                << "table " << table << " zig-zag position " << k;
        }
    }
    // Literal first entries, checked apart from the loop, so that a mistake shared by the base
    // tables or the zig-zag order can't hide here.
    EXPECT_EQ(dqt[0]->payload[1], 8);
    EXPECT_EQ(dqt[1]->payload[1], 9);
}

TEST_F(JpegStreamTest, HuffmanTablesAreTheTypicalAnnexKTables) {
    EncodePicture(320, 240, 320, 240);
    const auto dht = SegmentsOf(stream_, kDHT);
    ASSERT_EQ(dht.size(), 4u);
    struct Expected {
        uint8_t classAndId;
        HuffmanTable table;
        const char* name;
    };
    // The high nibble of the first byte is the class (0 DC, 1 AC) and the low nibble is the table
    // id.
    const Expected expected[] = {{0x00, DcLuminance(), "DC luminance (K.3)"},
                                 {0x10, AcLuminance(), "AC luminance (K.5)"},
                                 {0x01, DcChrominance(), "DC chrominance (K.4)"},
                                 {0x11, AcChrominance(), "AC chrominance (K.6)"}};
    for (const auto& want : expected) {
        // The lookup goes by class and id, so the order of the four tables is free. With exactly
        // four segments and four distinct ids to find, a duplicate would leave one of them
        // missing.
        const JpegSegment* found = nullptr;
        for (const auto* segment : dht) {
            if (!segment->payload.empty() && segment->payload[0] == want.classAndId)
                found = segment;
        }
        ASSERT_NE(found, nullptr) << want.name;
        const auto& p = found->payload;
        // One class and id byte, 16 counts of codes per length, then the symbols. The size must
        // hold before the slices at offset 17 below are taken.
        ASSERT_EQ(p.size(), 17 + want.table.symbols.size()) << want.name;
        EXPECT_EQ(std::vector<uint8_t>(p.begin() + 1, p.begin() + 17),
                  std::vector<uint8_t>(want.table.counts.begin(), want.table.counts.end()))
            << want.name;
        EXPECT_EQ(std::vector<uint8_t>(p.begin() + 17, p.end()), want.table.symbols) << want.name;
    }
}

// Frame and scan headers for unscaled and scaled geometries: the size is the frame size and
// the MCU count follows from it.
TEST_F(JpegStreamTest, FrameHeaderIsBaseline420AtTheFrameSize) {
    struct Case {
        int width, height, frameWidth, frameHeight, mcus;
    };
    // The MCU counts are worked by hand for 16 x 16 MCUs: 320 x 240 is 20 x 15 = 300, and 1920 x
    // 1072 is 120 x 67 = 8040. The second and third cases are scaled, so a header carrying the
    // source size would fail.
    for (const Case& c : {Case{320, 240, 320, 240, 300}, Case{330, 250, 320, 240, 300},
                          Case{1920, 1080, 1920, 1072, 120 * 67}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EncodePicture(c.width, c.height, c.frameWidth, c.frameHeight);
        const auto sof = SegmentsOf(stream_, kSOF0);
        ASSERT_EQ(sof.size(), 1u);
        const auto& p = sof[0]->payload;
        // Six fixed bytes, then three per component: id, sampling factors, quantisation table.
        ASSERT_EQ(p.size(), 6u + 3 * 3);
        EXPECT_EQ(p[0], 8) << "sample precision";
        // Height comes before width in this header.
        EXPECT_EQ(Word(p, 1), c.frameHeight);
        EXPECT_EQ(Word(p, 3), c.frameWidth);
        ASSERT_EQ(p[5], 3) << "components";
        // Y 2x2 with table 0, Cb and Cr 1x1 with table 1.
        EXPECT_EQ(p[7], 0x22);
        EXPECT_EQ(p[8], 0);
        EXPECT_EQ(p[10], 0x11);
        EXPECT_EQ(p[11], 1);
        EXPECT_EQ(p[13], 0x11);
        EXPECT_EQ(p[14], 1);
        // The component ids may have any values as long as they differ; the scan header below must
        // then use the same ones.
        EXPECT_NE(p[6], p[9]);
        EXPECT_NE(p[9], p[12]);
        EXPECT_NE(p[6], p[12]);
        const int mcus = ((Word(p, 3) + 15) / 16) * ((Word(p, 1) + 15) / 16);
        EXPECT_EQ(mcus, c.mcus);

        const auto sos = SegmentsOf(stream_, kSOS);
        ASSERT_EQ(sos.size(), 1u);
        // After the component count, each id is followed by its Huffman selectors, DC in the high
        // nibble and AC in the low: 0x00 gives Y the tables with id 0, and 0x11 gives Cb and Cr
        // those with id 1.
        const std::vector<uint8_t> scan = {
            3,     p[6], 0x00, p[9], 0x11,
            p[12], 0x11, 0,    63,   0};  // full spectral range, no approximation
        EXPECT_EQ(sos[0]->payload, scan);
    }
}

}  // namespace

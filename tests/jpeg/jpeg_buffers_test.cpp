// The encoder's buffers: sizes, reuse, release of the scaling buffer, and what happens when
// memory or the 1.5-bytes-per-pixel budget runs out. Every block goes through a counting hook.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "renderer/jpeg/jpeg_allocator.h"
#include "tests/jpeg/counting_allocator.h"
#include "tests/jpeg/jpeg_decode.h"
#include "tests/jpeg/test_picture.h"

namespace {

struct Size {
    LONG width, height, frameWidth, frameHeight;
};
constexpr Size k320{320, 240, 320, 240};
constexpr Size k330{330, 250, 320, 240};
constexpr Size k640{640, 480, 640, 480};

size_t OutputBytes(const Size& s) {
    const size_t n = size_t(s.frameWidth) * s.frameHeight;
    return n + n / 2;
}

class JpegBuffersTest : public ::testing::Test {
protected:
    void SetUp() override {
        hook_ = allocator_.Hook();
        encoder_.reset(MmrCreateJpegEncoderWith(hook_));
        ASSERT_NE(encoder_, nullptr);
    }

    int32_t Encode(const Size& s, const std::vector<uint8_t>& frame) {
        image_ = nullptr;
        size_ = 0;
        return encoder_->Encode(frame.data(), LONG(frame.size()), MMR_JPEG_INPUT_YUY2, s.width,
                                s.height, s.frameWidth, s.frameHeight, &image_, &size_);
    }
    int32_t Encode(const Size& s) { return Encode(s, MakeYuy2(s.width, s.height)); }

    void ExpectDecodes(const Size& s) {
        DecodedImage decoded;
        std::string error;
        ASSERT_TRUE(DecodeYCbCr(image_, size_t(size_), &decoded, &error)) << error;
        EXPECT_EQ(decoded.width, s.frameWidth);
        EXPECT_EQ(decoded.height, s.frameHeight);
    }

    CountingAllocator allocator_;
    MmrJpegAllocator hook_{};
    std::unique_ptr<MmrJpegEncoder> encoder_;
    BYTE* image_ = nullptr;
    LONG size_ = 0;
};

TEST_F(JpegBuffersTest, StartsEmptyAndDestructionReleasesEveryBlock) {
    EXPECT_EQ(allocator_.allocations, 0);
    ASSERT_EQ(Encode(k330), 0);
    EXPECT_GT(allocator_.allocations, 0);
    encoder_.reset();
    EXPECT_EQ(allocator_.releases, allocator_.allocations);
}

TEST_F(JpegBuffersTest, SteadySizeAllocatesNothingPerFrame) {
    for (const Size& s : {k320, k330}) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        const auto frame = MakeYuy2(s.width, s.height);
        ASSERT_EQ(Encode(s, frame), 0);
        const int afterFirst = allocator_.allocations;
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(Encode(s, frame), 0);
        EXPECT_EQ(allocator_.allocations, afterFirst);
    }
}

TEST_F(JpegBuffersTest, OutputBufferIsOneAndAHalfBytesPerPixelGrowsAndNeverShrinks) {
    ASSERT_EQ(Encode(k320), 0);
    auto output = allocator_.Live(MmrJpegBlock::Output);
    ASSERT_EQ(output.size(), 1u);
    EXPECT_EQ(output.begin()->second, OutputBytes(k320));
    EXPECT_EQ(output.begin()->first, image_) << "the image is handed out of the output buffer";

    ASSERT_EQ(Encode(k640), 0);
    output = allocator_.Live(MmrJpegBlock::Output);
    ASSERT_EQ(output.size(), 1u) << "the smaller buffer is released when it grows";
    EXPECT_EQ(output.begin()->second, OutputBytes(k640));
    BYTE* large = image_;

    const int before = allocator_.allocations;
    ASSERT_EQ(Encode(k320), 0);
    ExpectDecodes(k320);
    EXPECT_EQ(image_, large) << "a smaller frame reuses the larger buffer";
    EXPECT_EQ(allocator_.Live(MmrJpegBlock::Output).begin()->second, OutputBytes(k640));
    EXPECT_EQ(allocator_.allocations, before);
}

TEST_F(JpegBuffersTest, ScalingBufferLivesOnlyWhileFramesNeedScaling) {
    // An unscaled frame is encoded where it lies: no scaling buffer at all.
    ASSERT_EQ(Encode(k320), 0);
    EXPECT_TRUE(allocator_.Live(MmrJpegBlock::Scaling).empty());

    ASSERT_EQ(Encode(k330), 0);
    auto scaling = allocator_.Live(MmrJpegBlock::Scaling);
    ASSERT_EQ(scaling.size(), 1u);
    EXPECT_EQ(scaling.begin()->second, 2u * 16 * 320) << "one scaled band in YUY2, never a frame";
    EXPECT_EQ(allocator_.Live(MmrJpegBlock::ScaleTable).size(), 1u);

    // The first unscaled frame releases the buffer and the scaler's tables.
    ASSERT_EQ(Encode(k320), 0);
    ExpectDecodes(k320);
    EXPECT_TRUE(allocator_.Live(MmrJpegBlock::Scaling).empty());
    EXPECT_TRUE(allocator_.Live(MmrJpegBlock::ScaleTable).empty());

    ASSERT_EQ(Encode(k330), 0);
    ExpectDecodes(k330);
    EXPECT_EQ(allocator_.Live(MmrJpegBlock::Scaling).size(), 1u);
}

// At quality 75 and 4:2:0 even noise stays well under 1.5 bytes per pixel on large frames
// (about 0.8), but the stream's fixed headers (some 620 bytes) take most of a small frame's
// budget: 48 x 16 noise overflows its 1152 bytes where the test picture fits.
TEST_F(JpegBuffersTest, ImageLargerThanItsBudgetFailsAndTheNextFrameEncodes) {
    constexpr Size k48{48, 16, 48, 16};
    ASSERT_EQ(Encode(k48, MakeNoise(48, 16, 7)), -1);
    EXPECT_EQ(image_, nullptr);
    EXPECT_EQ(size_, 0);
    EXPECT_EQ(allocator_.Live(MmrJpegBlock::Output).begin()->second, OutputBytes(k48))
        << "the buffer does not grow to take the image";

    ASSERT_EQ(Encode(k48), 0);
    ExpectDecodes(k48);
    EXPECT_LE(size_t(size_), OutputBytes(k48));
    ASSERT_EQ(Encode(k48, MakeNoise(48, 16, 8)), -1);
    ASSERT_EQ(Encode(k330), 0);
    ExpectDecodes(k330);
}

TEST_F(JpegBuffersTest, RefusedAllocationFailsTheFrameAndLaterFramesTryAgain) {
    for (MmrJpegBlock kind : {MmrJpegBlock::Output, MmrJpegBlock::Scaling, MmrJpegBlock::ScaleTable,
                              MmrJpegBlock::RowBand}) {
        SCOPED_TRACE(int(kind));
        encoder_.reset(MmrCreateJpegEncoderWith(hook_));
        allocator_.failNext = kind;
        EXPECT_EQ(Encode(k330), -1);
        EXPECT_EQ(image_, nullptr);
        EXPECT_FALSE(allocator_.failNext.has_value()) << "the refused block was asked for";
        ASSERT_EQ(Encode(k330), 0);
        ExpectDecodes(k330);
    }
}

// Arguments the encoder refuses without reading the frame or touching its buffers.
TEST_F(JpegBuffersTest, RefusesFramesItCannotEncode) {
    struct Case {
        const char* what;
        LONG length;  // bytes of the frame the caller holds
        LONG kind;
        LONG width, height, frameWidth, frameHeight;
    };
    const LONG full = 2 * 320 * 240;
    const Case cases[] = {
        {"sample one byte short", full - 1, 0, 320, 240, 320, 240},
        {"scaled sample short", 2 * 330 * 250 - 2, 0, 330, 250, 320, 240},
        {"negative length", -1, 0, 320, 240, 320, 240},
        {"width below 16", full, 0, 15, 240, 0, 240},
        {"height below 16", full, 0, 320, 15, 320, 0},
        {"frame width not whole MCUs", full, 0, 320, 240, 316, 240},
        {"frame height not whole MCUs", full, 0, 320, 240, 320, 236},
        {"unknown input kind", full, 1, 320, 240, 320, 240},
        {"negative source size", full, 0, -320, 240, 320, 240},
        {"frame beyond JPEG's limit", full, 0, 320, 240, 65504, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Exactly the bytes the caller says it holds: a read past them trips ASan.
        const auto source = MakeYuy2(330, 250);
        std::vector<uint8_t> frame(source.begin(), source.begin() + std::max<LONG>(c.length, 0));
        // Outputs left from an earlier call are cleared on refusal.
        image_ = reinterpret_cast<BYTE*>(&size_);
        size_ = 123;
        EXPECT_EQ(encoder_->Encode(frame.data(), c.length, c.kind, c.width, c.height, c.frameWidth,
                                   c.frameHeight, &image_, &size_),
                  -1);
        EXPECT_EQ(image_, nullptr);
        EXPECT_EQ(size_, 0);
    }
    EXPECT_EQ(allocator_.allocations, 0);

    const auto frame = MakeYuy2(320, 240);
    EXPECT_EQ(encoder_->Encode(nullptr, full, 0, 320, 240, 320, 240, &image_, &size_), -1);
    EXPECT_EQ(encoder_->Encode(frame.data(), full, 0, 320, 240, 320, 240, nullptr, &size_), -1);
    EXPECT_EQ(encoder_->Encode(frame.data(), full, 0, 320, 240, 320, 240, &image_, nullptr), -1);
    // A longer sample than the frame needs is fine: only 2 x W x H bytes are read.
    std::vector<uint8_t> longer(frame);
    longer.resize(frame.size() + 100);
    EXPECT_EQ(Encode(k320, longer), 0);
}

}  // namespace

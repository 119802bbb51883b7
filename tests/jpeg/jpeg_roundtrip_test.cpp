// Encoded frames decode back to the picture they came from, at the frame size the geometry
// rule gives, scaled (never cropped) when the source is not whole MCUs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "renderer/jpeg/frame_geometry.h"
#include "renderer/jpeg/jpeg_encoder.h"
#include "renderer/jpeg/yuy2_scaler.h"
#include "tests/jpeg/jpeg_decode.h"
#include "tests/jpeg/test_picture.h"

namespace {

struct RoundTripCase {
    const char* name;
    LONG biWidth;
    LONG biHeight;
    LONG frameWidth;
    LONG frameHeight;
};

// Decodes the image and checks size and fidelity of every component against the picture.
void ExpectMatchesPicture(const BYTE* image, LONG size, LONG width, LONG height,
                          DecodedImage* decoded) {
    std::string error;
    ASSERT_TRUE(DecodeYCbCr(image, size_t(size), decoded, &error)) << error;
    ASSERT_EQ(decoded->width, width);
    ASSERT_EQ(decoded->height, height);
    const Comparison result = CompareWithPattern(*decoded);
    const char* names[3] = {"Y", "Cb", "Cr"};
    for (int c = 0; c < 3; ++c) {
        EXPECT_GE(result.psnr[c], 30.0)
            << names[c] << " PSNR " << result.psnr[c] << " dB; worst " << result.worst[c];
    }
}

class JpegRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(JpegRoundTripTest, DecodesBackToThePicture) {
    const RoundTripCase& c = GetParam();
    const MmrJpegFrameGeometry g = MmrJpegGeometryFor(c.biWidth, c.biHeight);
    ASSERT_EQ(g.frameWidth, c.frameWidth);
    ASSERT_EQ(g.frameHeight, c.frameHeight);
    // The frame in memory order: its first row is the picture's top row whatever the sign of
    // biHeight.
    const auto frame = MakeYuy2(g.sourceWidth, g.sourceHeight);
    std::unique_ptr<MmrJpegEncoder> encoder(MmrCreateJpegEncoder());
    ASSERT_NE(encoder, nullptr);
    BYTE* image = nullptr;
    LONG size = 0;
    ASSERT_EQ(encoder->Encode(frame.data(), LONG(frame.size()), MMR_JPEG_INPUT_YUY2, g.sourceWidth,
                              g.sourceHeight, g.frameWidth, g.frameHeight, &image, &size),
              0);
    DecodedImage decoded;
    ExpectMatchesPicture(image, size, g.frameWidth, g.frameHeight, &decoded);

    // Every corner marker reaches the image's corner: a crop would lose the right and bottom
    // ones, a flip would swap bright and dark.
    const double markers[4] = {kBrightMarker, kDarkMarker, kDarkMarker, kBrightMarker};
    const char* corners[4] = {"top left", "top right", "bottom left", "bottom right"};
    for (int corner = 0; corner < 4; ++corner)
        EXPECT_NEAR(CornerMean(decoded, corner, 4), markers[corner], 20) << corners[corner];
}

INSTANTIATE_TEST_SUITE_P(Geometries, JpegRoundTripTest,
                         ::testing::Values(RoundTripCase{"Unscaled320x240", 320, 240, 320, 240},
                                           RoundTripCase{"TopDown640x480", 640, -480, 640, 480},
                                           RoundTripCase{"Scaled330x250", 330, 250, 320, 240},
                                           RoundTripCase{"OddWidth333x240", 333, 240, 320, 240},
                                           RoundTripCase{"HeightOnly1920x1080", 1920, 1080, 1920,
                                                         1072}),
                         [](const auto& info) { return std::string(info.param.name); });

// Scaling goes a band at a time straight into the compressor's bands; the image is the
// very one the whole scaled frame gives when encoded as it stands, to the byte. Noise shows a
// row taken from the wrong source row or a chroma pair from the wrong rows; the cases take
// the vertical pass alone (rows that need no blending read in place) and both passes.
TEST(JpegScaledEncode, IsTheImageOfTheWholeScaledFrame) {
    struct Case {
        LONG width, height, frameWidth, frameHeight;
    };
    const Case cases[] = {
        {64, 40, 64, 32}, {96, 50, 96, 48}, {70, 37, 64, 32}, {330, 250, 320, 240}};
    for (const Case c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // Noise at an amplitude whose image fits 1.5 bytes per pixel.
        auto frame = MakeNoise(c.width, c.height, uint32_t(c.width));
        for (auto& byte : frame)
            byte = BYTE(96 + byte / 4);
        MmrYuy2Scaler scaler(MmrJpegDefaultAllocator());
        ASSERT_TRUE(scaler.Configure(c.width, c.height, c.frameWidth, c.frameHeight));
        std::vector<BYTE> scaled(2 * size_t(c.frameWidth) * c.frameHeight);
        scaler.Scale(frame.data(), scaled.data());

        std::unique_ptr<MmrJpegEncoder> encoder(MmrCreateJpegEncoder());
        BYTE* image = nullptr;
        LONG size = 0;
        ASSERT_EQ(
            encoder->Encode(scaled.data(), LONG(scaled.size()), MMR_JPEG_INPUT_YUY2, c.frameWidth,
                            c.frameHeight, c.frameWidth, c.frameHeight, &image, &size),
            0);
        const std::vector<BYTE> expected(image, image + size);
        ASSERT_EQ(encoder->Encode(frame.data(), LONG(frame.size()), MMR_JPEG_INPUT_YUY2, c.width,
                                  c.height, c.frameWidth, c.frameHeight, &image, &size),
                  0);
        EXPECT_EQ(std::vector<BYTE>(image, image + size), expected);
    }
}

// A crop of the source would pass the PSNR check only by chance; this one shows the test
// itself tells a crop from a scale: the top-left 320 x 240 of a 330 x 250 picture loses the
// bottom-right marker.
TEST(JpegRoundTripSelfCheck, CornerCheckRejectsACrop) {
    const auto source = MakeYuy2(330, 250);
    std::vector<uint8_t> cropped(2 * 320 * 240);
    for (int row = 0; row < 240; ++row)
        std::copy_n(source.data() + row * 2 * 330, 2 * 320, cropped.data() + row * 2 * 320);
    std::unique_ptr<MmrJpegEncoder> encoder(MmrCreateJpegEncoder());
    BYTE* image = nullptr;
    LONG size = 0;
    ASSERT_EQ(encoder->Encode(cropped.data(), LONG(cropped.size()), MMR_JPEG_INPUT_YUY2, 320, 240,
                              320, 240, &image, &size),
              0);
    DecodedImage decoded;
    std::string error;
    ASSERT_TRUE(DecodeYCbCr(image, size_t(size), &decoded, &error)) << error;
    EXPECT_GT(std::abs(CornerMean(decoded, 3, 4) - kBrightMarker), 40);
}

// Encoders share no state: two streaming threads with an encoder each give correct images.
TEST(JpegEncoderThreads, IndependentEncodersRunConcurrently) {
    auto run = [](LONG width, LONG height, LONG frameWidth, LONG frameHeight, bool* ok) {
        const auto frame = MakeYuy2(width, height);
        std::unique_ptr<MmrJpegEncoder> encoder(MmrCreateJpegEncoder());
        *ok = encoder != nullptr;
        for (int i = 0; i < 5 && *ok; ++i) {
            BYTE* image = nullptr;
            LONG size = 0;
            *ok = encoder->Encode(frame.data(), LONG(frame.size()), MMR_JPEG_INPUT_YUY2, width,
                                  height, frameWidth, frameHeight, &image, &size) == 0;
            DecodedImage decoded;
            std::string error;
            *ok = *ok && DecodeYCbCr(image, size_t(size), &decoded, &error) &&
                  CompareWithPattern(decoded).psnr[0] >= 30.0;
        }
    };
    bool first = false;
    bool second = false;
    std::thread a(run, 320, 240, 320, 240, &first);
    std::thread b(run, 330, 250, 320, 240, &second);
    a.join();
    b.join();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
}

}  // namespace

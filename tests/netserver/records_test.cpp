// Wire layouts of the command records, results and payloads, byte for byte.
#include <gtest/gtest.h>

#include <cstring>

#include "netserver/media_type.h"
#include "netserver/records.h"

namespace mmr {
namespace {

// Encodes records with known field values and compares them with literal bytes or with reads at
// fixed offsets, then decodes many of them again. Checking against literals matters because a
// round trip alone would pass if encoder and decoder shared the same wrong layout. Integers are
// little-endian throughout, and gaps between fields have defined contents. Field values are often
// chosen so that swapped bytes, a shifted offset or a lost sign shows up. Decoders are also given
// truncated or inconsistent input, which they have to refuse by returning false.
constexpr GUID kGuid = {
    0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01}};
// The first three GUID fields are little-endian numbers, so 0x11223344 becomes 44 33 22 11, while
// the last eight bytes keep their order.
const uint8_t kGuidBytes[16] = {0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77,
                                0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01};

// Lets a byte list stand inside EXPECT_EQ: the preprocessor would split a bare braced list at its
// commas, but not one within parentheses.
std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> b) {
    return b;
}

// The command id is at offset 0, four zero bytes follow, the session id is at 8 and the payload
// length at 12. Session 0x01020304 has to appear as 4, 3, 2, 1, which pins the byte order.
TEST(Records, CommandHeaderIsSixteenBytesThenPayload) {
    const MmrCommand stop(STOP, 5);
    EXPECT_EQ(stop.Bytes(), Bytes({2, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}));

    const uint8_t payload[4] = {0xF0, 0xD8, 0xFF, 0xFF};  // -10000
    const MmrCommand volume(SET_VOLUME, 0x01020304, payload);
    EXPECT_EQ(volume.Bytes(),
              Bytes({8, 0, 0, 0, 0, 0, 0, 0, 4, 3, 2, 1, 4, 0, 0, 0, 0xF0, 0xD8, 0xFF, 0xFF}));
    const MmrCommandHeader h = MmrDecodeCommandHeader(volume.Bytes().data());
    EXPECT_EQ(h.commandId, SET_VOLUME);
    EXPECT_EQ(h.sessionId, 0x01020304);
    EXPECT_EQ(h.payloadLength, 4);
}

TEST(Records, ResultHeaderFieldsInOrder) {
    // The runs of 9 and 7 fill bytes 4 to 7 and 20 to 23, which belong to none of the four fields
    // checked below. The comparison at the end requires decoding and encoding to carry them
    // through unchanged.
    const uint8_t raw[24] = {14,   0,    0,    0,    9,  9, 9, 9, 3, 0, 0, 0,
                             0xFF, 0xFF, 0xFF, 0xFF, 16, 0, 0, 0, 7, 7, 7, 7};
    const MmrResultHeader h = MmrDecodeResultHeader(raw);
    EXPECT_EQ(h.commandId, 14);
    EXPECT_EQ(h.sessionId, 3);
    EXPECT_EQ(h.status, -1);
    EXPECT_EQ(h.payloadLength, 16);
    uint8_t back[24];
    MmrEncodeResultHeader(h, back);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 24), std::vector<uint8_t>(raw, raw + 24));
}

TEST(Records, GuidTravelsInItsBinaryForm) {
    uint8_t out[16];
    MmrEncodeGuid(kGuid, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16),
              std::vector<uint8_t>(kGuidBytes, kGuidBytes + 16));
    EXPECT_TRUE(IsEqualGUID(MmrDecodeGuid(out), kGuid));
}

// The media type takes 68 fixed bytes plus the format block: 68 + 18 = 86 bytes of payload, and
// 102 with the 16-byte command header. The three GUIDs differ in one field each, so mixing them up
// would be noticed.
TEST(Records, AudioFormatWithEighteenByteFormatBlock) {
    uint8_t wave[18];
    // Eighteen different values, 0xA0 to 0xB1, so that a shifted or shortened copy cannot compare
    // equal.
    for (int i = 0; i < 18; ++i)
        wave[i] = static_cast<uint8_t>(0xA0 + i);
    AM_MEDIA_TYPE mt{};
    mt.majortype = kGuid;
    mt.subtype = kGuid;
    mt.subtype.Data1 = 0xCAFEBABE;
    mt.bFixedSizeSamples = 1;
    mt.bTemporalCompression = 0;
    mt.lSampleSize = 0x80000001u;
    mt.formattype = kGuid;
    mt.formattype.Data4[7] = 0x42;
    mt.pUnk = reinterpret_cast<IUnknown*>(0x1234);  // never sent
    mt.cbFormat = 18;
    mt.pbFormat = wave;

    const auto payload = MmrEncodeMediaType(mt);
    const MmrCommand cmd(AUDIO_FORMAT, 0, payload);
    ASSERT_EQ(cmd.PayloadLength(), 86);
    const auto& b = cmd.Bytes();
    ASSERT_EQ(b.size(), 102u);
    // From here on offsets count from the start of the payload, behind the command header.
    const uint8_t* r = b.data() + 16;
    EXPECT_EQ(std::vector<uint8_t>(r, r + 16), std::vector<uint8_t>(kGuidBytes, kGuidBytes + 16));
    EXPECT_EQ(MmrGetLe32(r + 16), 0xCAFEBABEu);
    EXPECT_EQ(MmrGetLe32(r + 32), 1u);
    EXPECT_EQ(MmrGetLe32(r + 36), 0u);
    EXPECT_EQ(MmrGetLe32(r + 40), 0x80000001u);
    // The format type's GUID starts at 44, so its last byte, the one changed above, is at 59.
    EXPECT_EQ(r[44 + 15], 0x42);
    EXPECT_EQ(MmrGetLe32(r + 60), 0u);
    EXPECT_EQ(MmrGetLe32(r + 64), 18u);
    // The format block begins at 16 + 68 = 84 of the whole record.
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 84, b.end()), std::vector<uint8_t>(wave, wave + 18));

    MmrMediaTypeRecord back;
    ASSERT_TRUE(MmrMediaTypeRecord::Decode(payload, &back));
    const AM_MEDIA_TYPE view = MmrMediaTypeView(back);
    EXPECT_TRUE(IsEqualGUID(view.subtype, mt.subtype));
    EXPECT_EQ(view.lSampleSize, mt.lSampleSize);
    ASSERT_EQ(view.cbFormat, 18u);
    EXPECT_EQ(view.pbFormat[17], wave[17]);
}

TEST(Records, MediaTypeRecordRefusesInconsistentInput) {
    AM_MEDIA_TYPE mt{};
    // Encoding has no error code; an empty vector is how it reports a length without a block.
    mt.cbFormat = 4;  // announced, but no block
    EXPECT_TRUE(MmrEncodeMediaType(mt).empty());

    MmrMediaTypeRecord r;
    // Three format bytes make a record of 71. Cutting it to 70 loses the last format byte, and
    // cutting it to 60 ends inside the fixed part.
    r.format = {1, 2, 3};
    auto bytes = r.Encode();
    MmrMediaTypeRecord out;
    EXPECT_FALSE(MmrMediaTypeRecord::Decode(std::span<const uint8_t>(bytes).first(70), &out));
    EXPECT_FALSE(MmrMediaTypeRecord::Decode(std::span<const uint8_t>(bytes).first(60), &out));
    // A decoder that added 68 to this length in 32 bits would wrap around to 67, less than the 71
    // bytes present, and wrongly accept the record.
    MmrPutLe32(bytes.data() + 64, 0xFFFFFFFFu);  // cbFormat larger than the record
    EXPECT_FALSE(MmrMediaTypeRecord::Decode(bytes, &out));
}

TEST(Records, AvHeaderLayoutAndControlPackets) {
    MmrAvHeader h;
    h.packetType = VIDEO_SAMPLE;
    h.timesValid = 1;
    h.syncPoint = 1;
    h.discontinuity = 0;
    // Eight different bytes, so any wrong order within the 64-bit field would show.
    h.startTime = 0x0102030405060708;
    h.stopTime = -1;
    h.payloadLength = 1000;
    uint8_t out[36];
    h.Encode(out);
    EXPECT_EQ(MmrGetLe32(out), 1u);
    EXPECT_EQ(MmrGetLe64(out + 16), 0x0102030405060708u);
    EXPECT_EQ(MmrGetLeI64(out + 24), -1);
    EXPECT_EQ(MmrGetLe32(out + 32), 1000u);
    const MmrAvHeader back = MmrAvHeader::Decode(out);
    EXPECT_EQ(back.startTime, h.startTime);
    EXPECT_EQ(back.syncPoint, 1);

    // The buffer still holds the sample header from above, so a control packet has to overwrite
    // all 36 bytes: the type in the first and zeros in the rest.
    for (int32_t type : {AUDIO_END_FLUSH, VIDEO_END_FLUSH, END_OF_STREAM}) {
        MmrAvHeader::Control(type).Encode(out);
        std::vector<uint8_t> expected(36, 0);
        expected[0] = static_cast<uint8_t>(type);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 36), expected) << "type " << type;
    }
}

// The address is text in a 32-byte field, with the port behind it at offset 32. Its 14 characters
// leave bytes 14 to 31, all of which have to be zero.
TEST(Records, ConnectSocketPayload) {
    MmrConnectSocketPayload p{"192.168.10.200", 9428};
    uint8_t out[36];
    ASSERT_TRUE(p.Encode(out));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), "192.168.10.200");
    for (size_t i = 14; i < 32; ++i)
        EXPECT_EQ(out[i], 0) << i;
    EXPECT_EQ(MmrGetLe32(out + 32), 9428u);
    MmrConnectSocketPayload back;
    ASSERT_TRUE(MmrConnectSocketPayload::Decode(out, &back));
    EXPECT_EQ(back.hostAddress, p.hostAddress);
    EXPECT_EQ(back.port, 9428);

    std::memset(out, 'x', 32);  // no terminator
    EXPECT_FALSE(MmrConnectSocketPayload::Decode(out, &back));
    // With 32 characters the field would be full and leave no room for the terminator that Decode
    // insists on.
    const MmrConnectSocketPayload tooLong{std::string(32, '1'), 1};
    EXPECT_FALSE(tooLong.Encode(out));
}

// Each 32-bit half splits into two 16-bit parts, high part first, and each part is widened to four
// bytes: 0x00060002 gives 6 and 2, 0x1DB10003 gives 0x1DB1 and 3.
TEST(Records, ProxyVersionAndReply) {
    const MmrProxyVersion v = MmrProxyVersion::FromProductVersion(0x00060002, 0x1DB10003);
    uint8_t out[16];
    v.Encode(out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16),
              Bytes({6, 0, 0, 0, 2, 0, 0, 0, 0xB1, 0x1D, 0, 0, 3, 0, 0, 0}));
    EXPECT_EQ(MmrProxyReply::WithTransportNumber(-2).TransportNumber(), -2);
    // The transport number occupies the last four of the reply's 16 bytes.
    EXPECT_EQ(MmrProxyReply::WithTransportNumber(5).bytes[12], 5);
}

TEST(Records, OpenUrlReplyAndShortReplies) {
    MmrOpenUrlReply r{640, 480, 0x1F, 123456789012345};
    uint8_t out[40];
    r.Encode(out);
    EXPECT_EQ(MmrGetLe32(out + 8), 640u);
    EXPECT_EQ(MmrGetLe32(out + 12), 480u);
    EXPECT_EQ(MmrGetLe32(out + 24), 0x1Fu);
    EXPECT_EQ(MmrGetLeI64(out + 32), 123456789012345);
    MmrOpenUrlReply back;
    ASSERT_TRUE(MmrOpenUrlReply::Decode(out, &back));
    EXPECT_EQ(back.duration, r.duration);
    // Twenty bytes: width and height arrive, the rest reads as 0.
    ASSERT_TRUE(MmrOpenUrlReply::Decode(std::span<const uint8_t>(out, 20), &back));
    // The same object was filled by the full decode just before, so the zeros below show that a
    // short reply clears the missing fields instead of leaving old values.
    EXPECT_EQ(back.videoHeight, 480);
    EXPECT_EQ(back.seekingCapabilities, 0u);
    EXPECT_EQ(back.duration, 0);
}

// The second 64-bit position has to start at a multiple of 8, so four bytes of padding follow each
// 32-bit flags field, at 12 and at 28. The 0xEE fill proves that Encode writes zeros there.
TEST(Records, SetPositionsNaturalAlignment) {
    MmrSetPositions p{-5, 0x5, 0x7FFFFFFFFFFFFFFF, 0x2};
    uint8_t out[32];
    std::memset(out, 0xEE, sizeof out);
    p.Encode(out);
    EXPECT_EQ(MmrGetLeI64(out), -5);
    EXPECT_EQ(MmrGetLe32(out + 8), 5u);
    EXPECT_EQ(MmrGetLe32(out + 12), 0u);
    EXPECT_EQ(MmrGetLeI64(out + 16), 0x7FFFFFFFFFFFFFFF);
    EXPECT_EQ(MmrGetLe32(out + 24), 2u);
    EXPECT_EQ(MmrGetLe32(out + 28), 0u);
}

// Ten UTF-16 units make 20 bytes, so the last unit, 0x00E9, ends the payload as E9 00 and no zero
// unit follows.
TEST(Records, OpenUrlPayloadHasNoTerminator) {
    const auto bytes = MmrEncodeUrl(u"http://a/\u00e9");
    const MmrCommand cmd(OPEN_URL, 0, bytes);
    EXPECT_EQ(cmd.PayloadLength(), 20);
    EXPECT_EQ(bytes[18], 0xE9);
    EXPECT_EQ(bytes[19], 0x00);
    std::u16string back;
    ASSERT_TRUE(MmrDecodeUrl(bytes, &back));
    EXPECT_EQ(back, u"http://a/\u00e9");
    // Three bytes are one and a half units, which cannot be a URL.
    EXPECT_FALSE(MmrDecodeUrl(std::span<const uint8_t>(bytes).first(3), &back));
}

// The ids 10 and 0 have no name, so the lookup returns null; callers have to check before printing
// it.
TEST(Records, CatalogNames) {
    EXPECT_STREQ(MmrCommandName(CONNECT_SOCKET), "CONNECT_SOCKET");
    EXPECT_STREQ(MmrCommandName(SET_POSITIONS), "SET_POSITIONS");
    EXPECT_EQ(MmrCommandName(10), nullptr);
    EXPECT_EQ(MmrCommandName(0), nullptr);
}

}  // namespace
}  // namespace mmr

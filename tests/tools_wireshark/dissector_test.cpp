// The dissector on a small capture made here, segment by segment, so that every way a TCP
// stream can cut the AV packets is in it: a header split after 4 bytes, a payload over three
// segments, two packets ending a segment exactly, several packets in one segment, a broken
// JPEG before a packet of the same segment, and a second connection that is not aligned on
// a header.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/os/temp_dir.h"
#include "tests/tools_wireshark/wireshark_kit.h"

namespace mmr::test::wireshark {
namespace {

constexpr uint16_t kDefaultPort = 9427;

void Put32(std::vector<uint8_t>* out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put64(std::vector<uint8_t>* out, uint64_t v) {
    Put32(out, static_cast<uint32_t>(v));
    Put32(out, static_cast<uint32_t>(v >> 32));
}
void PutBe16(std::vector<uint8_t>* out, uint16_t v) {
    out->push_back(static_cast<uint8_t>(v >> 8));
    out->push_back(static_cast<uint8_t>(v));
}
void PutBe32(std::vector<uint8_t>* out, uint32_t v) {
    PutBe16(out, static_cast<uint16_t>(v >> 16));
    PutBe16(out, static_cast<uint16_t>(v));
}

struct Packet {
    int32_t type;
    int32_t valid, sync, disc;
    int64_t start, stop;  // 100-ns units
    std::vector<uint8_t> payload;
};

void Append(std::vector<uint8_t>* stream, const Packet& p) {
    Put32(stream, static_cast<uint32_t>(p.type));
    Put32(stream, static_cast<uint32_t>(p.valid));
    Put32(stream, static_cast<uint32_t>(p.sync));
    Put32(stream, static_cast<uint32_t>(p.disc));
    Put64(stream, static_cast<uint64_t>(p.start));
    Put64(stream, static_cast<uint64_t>(p.stop));
    Put32(stream, static_cast<uint32_t>(p.payload.size()));
    stream->insert(stream->end(), p.payload.begin(), p.payload.end());
}

// A pcap file of Ethernet frames, each carrying one TCP segment from 127.0.0.1:`sport` to
// 127.0.0.1:`dport` with consecutive sequence numbers.
class PcapWriter {
public:
    PcapWriter() {
        Put32(&file_, 0xa1b2c3d4);  // microsecond pcap, this host's order (little-endian)
        Put32(&file_, 0x00040002);  // version 2.4
        Put32(&file_, 0);           // time zone
        Put32(&file_, 0);           // accuracy
        Put32(&file_, 262144);      // snap length
        Put32(&file_, 1);           // Ethernet
    }

    void Segment(uint16_t sport, uint16_t dport, uint32_t seq, const uint8_t* data, size_t n) {
        std::vector<uint8_t> f(12, 0);  // destination and source MAC
        PutBe16(&f, 0x0800);
        const size_t ip_start = f.size();
        f.push_back(0x45);
        f.push_back(0);
        PutBe16(&f, static_cast<uint16_t>(20 + 20 + n));
        PutBe16(&f, 0);       // id
        PutBe16(&f, 0x4000);  // don't fragment
        f.push_back(64);
        f.push_back(6);  // TCP
        PutBe16(&f, 0);  // checksum, filled below
        PutBe32(&f, 0x7f000001);
        PutBe32(&f, 0x7f000001);
        uint32_t sum = 0;
        for (size_t i = ip_start; i < ip_start + 20; i += 2)
            sum += static_cast<uint32_t>(f[i] << 8 | f[i + 1]);
        sum = (sum & 0xffff) + (sum >> 16);
        sum = ~((sum & 0xffff) + (sum >> 16)) & 0xffff;
        f[ip_start + 10] = static_cast<uint8_t>(sum >> 8);
        f[ip_start + 11] = static_cast<uint8_t>(sum);
        PutBe16(&f, sport);
        PutBe16(&f, dport);
        PutBe32(&f, seq);
        PutBe32(&f, 1);  // ack
        f.push_back(0x50);
        f.push_back(0x18);  // PSH, ACK
        PutBe16(&f, 65535);
        PutBe32(&f, 0);  // checksum (not checked by default) and urgent pointer
        f.insert(f.end(), data, data + n);

        Put32(&file_, 1000 + frames_);  // seconds
        Put32(&file_, 0);
        Put32(&file_, static_cast<uint32_t>(f.size()));
        Put32(&file_, static_cast<uint32_t>(f.size()));
        file_.insert(file_.end(), f.begin(), f.end());
        ++frames_;
    }

    // The stream cut at `cuts` (offsets into it), one segment per piece.
    void Stream(uint16_t sport, uint16_t dport, const std::vector<uint8_t>& stream,
                std::vector<size_t> cuts) {
        cuts.push_back(stream.size());
        size_t at = 0;
        for (size_t cut : cuts) {
            Segment(sport, dport, 1 + static_cast<uint32_t>(at), stream.data() + at, cut - at);
            at = cut;
        }
    }

    bool Save(const std::string& path) const {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file_.data()),
                  static_cast<std::streamsize>(file_.size()));
        return out.good();
    }

private:
    std::vector<uint8_t> file_;
    uint32_t frames_ = 0;
};

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}

// A JPEG whose quantisation table is cut short: start of image, a JFIF header, then a DQT
// segment longer than what is left. Wireshark's JFIF dissector throws on it.
std::vector<uint8_t> BrokenJpeg() {
    return {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'J',  'F',  'I',  'F',  0x00, 0x01, 0x01, 0x00,
            0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x01, 0x02};
}

class DissectorFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (FindProgram("tshark").empty())
            GTEST_SKIP() << "tshark is not installed (apt-get install tshark)";
        for (const Packet& p : packets_)
            offsets_.push_back(stream_.size()), Append(&stream_, p);
        const size_t video = offsets_[1], after_video = offsets_[2], flushes_end = offsets_[5];
        PcapWriter pcap;
        pcap.Stream(40001, kDefaultPort, stream_,
                    {4, video + 36 + 1000, video + 36 + 2000, after_video + 20, flushes_end});
        // A connection seen from inside a packet: its first bytes are no header.
        pcap.Stream(40002, kDefaultPort, Bytes(40, 0x90), {});
        ASSERT_TRUE(pcap.Save(dir_.File("fixture.pcap")));
    }

    const std::vector<Packet> packets_ = {
        {0, 1, 1, 1, 0, 200000, Bytes(10, 1)},    // audio, sync and discontinuity
        {1, 1, 1, 0, 0, 400000, Bytes(3000, 2)},  // video over three segments
        {0, 1, 1, 0, 200000, 400000, {}},         // audio with no bytes
        {2, 0, 0, 0, 0, 0, {}},                   // AUDIO_END_FLUSH
        {3, 0, 0, 0, 0, 0, {}},                   // VIDEO_END_FLUSH, ends the segment
        {1, 0, 0, 0, 0, 0, BrokenJpeg()},         // no times
        {4, 0, 0, 0, 0, 0, {}},                   // END_OF_STREAM, same segment
    };
    std::vector<uint8_t> stream_;
    std::vector<size_t> offsets_;
    mmr::test::TempDir dir_;
};

TEST_F(DissectorFixture, DecodesEveryPacketWholeHoweverTheSegmentsCutIt) {
    Decoded d = DecodeCapture(dir_.File("fixture.pcap"), 0, dir_.path());
    ASSERT_EQ(d.error, "");
    ASSERT_EQ(d.packets.size(), packets_.size());
    for (size_t i = 0; i < packets_.size(); ++i) {
        SCOPED_TRACE("packet " + std::to_string(i));
        const Packet& want = packets_[i];
        const DecodedPacket& got = d.packets[i];
        EXPECT_EQ(got.type, want.type);
        EXPECT_EQ(got.length, static_cast<int32_t>(want.payload.size()));
        EXPECT_DOUBLE_EQ(got.start_s, static_cast<double>(want.start) / 1e7);
        EXPECT_DOUBLE_EQ(got.stop_s, static_cast<double>(want.stop) / 1e7);
        EXPECT_EQ(got.sync, want.sync);
        EXPECT_EQ(got.discontinuity, want.disc);
    }
    // The split header, the three-segment payload and the split third header.
    EXPECT_EQ(d.reassembled, 3u);
    // The last packets share one segment; the broken JPEG is named and did not stop the
    // packet after it.
    EXPECT_EQ(d.packets[5].frame, d.packets[6].frame);
    EXPECT_EQ(d.bad_jpegs, 1u);
    // The unaligned connection: its bytes are named, not taken for a packet.
    EXPECT_EQ(d.bad_headers, 1u);
}

TEST_F(DissectorFixture, PreferencesChooseThePortAndTheJpegPayloads) {
    struct Case {
        std::vector<std::string> prefs;
        int port;
        size_t packets;
        uint32_t jpeg;
    } cases[] = {
        {{}, 0, 7, 1},                   // 9427 by default; auto: the FF D8 FF payload
        {{"mmr.jpeg:never"}, 0, 7, 0},   // raw bytes only
        {{"mmr.jpeg:always"}, 0, 7, 2},  // every VIDEO_SAMPLE payload
        {{}, 9500, 0, 0},                // the port moved: nothing on 9427 is decoded
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.prefs) + " port " + std::to_string(c.port));
        Decoded d = DecodeCapture(dir_.File("fixture.pcap"), c.port, dir_.path(), c.prefs);
        ASSERT_EQ(d.error, "");
        EXPECT_EQ(d.packets.size(), c.packets);
        EXPECT_EQ(d.jpeg_payloads, c.jpeg);
    }
}

}  // namespace
}  // namespace mmr::test::wireshark

// The AV side: following CONNECT_SOCKET (local addresses only), reading packets, message 16
// after END_OF_STREAM, and --once ending after the last session.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>

#include "client/jpeg_frame.h"

#include "tests/client/client_fixture.h"
#include "tests/client/jpeg_sample.h"

namespace mmr::client::testing {
namespace {

using std::chrono::milliseconds;

// Builds the header of a media sample with valid times and the sync flag set. The stop time is
// 400000 past the start, so a start of 400000 gives a stop of 800000, which the log check below
// relies on. The length must equal the size of the payload sent after the header, or the reader
// would lose its place in the stream.
MmrAvHeader Sample(int32_t type, int64_t start, int32_t length) {
    MmrAvHeader h;
    h.packetType = type;
    h.timesValid = 1;
    h.syncPoint = 1;
    h.startTime = start;
    h.stopTime = start + 400000;
    h.payloadLength = length;
    return h;
}

// Runs one session from registration to shutdown. The command channel tells the client where to
// connect, the packets then travel over the second socket, and the end of the stream is reported
// back on the command channel.
TEST_F(ClientTest, ReadsAvPacketsAndAnswersEndOfStreamWithMessage16) {
    ClientConfig config;
    config.once = true;
    StartClient(config);
    auto ch = Connect();
    FakeAvListener av;
    ASSERT_GT(av.port(), 0);

    ASSERT_TRUE(ch->Exchange(INITIALIZE_PROXY, 3, std::vector<uint8_t>(16, 0)));
    auto conn = ch->Exchange(CONNECT_SOCKET, 3, ConnectSocketPayload("127.0.0.1", av.port()));
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->header.status, 0);
    UniqueFd data = av.Accept();
    ASSERT_TRUE(data.Valid());

    // A payload larger than the client's read buffer, to cross chunk boundaries.
    std::vector<uint8_t> big(200000, 0xAB);
    std::vector<uint8_t> small(100, 0x11);
    ASSERT_TRUE(SendAv(data.Get(), Sample(AUDIO_SAMPLE, 0, 100), small));
    ASSERT_TRUE(SendAv(data.Get(), Sample(VIDEO_SAMPLE, 0, 200000), big));
    // A sample with no payload is still a packet and still counts as a frame; the next header
    // follows it directly.
    ASSERT_TRUE(SendAv(data.Get(), Sample(VIDEO_SAMPLE, 400000, 0)));
    ASSERT_TRUE(SendAv(data.Get(), MmrAvHeader::Control(VIDEO_END_FLUSH)));
    ASSERT_TRUE(SendAv(data.Get(), MmrAvHeader::Control(END_OF_STREAM)));

    // A plain read, since this message answers no command. It must carry session 3, the session
    // whose CONNECT_SOCKET opened the AV connection.
    auto eos = ch->Read();
    ASSERT_TRUE(eos);
    EXPECT_EQ(eos->header.commandId, CLIENT_END_OF_STREAM);
    EXPECT_EQ(eos->header.sessionId, 3);
    EXPECT_EQ(eos->header.status, 0);

    // END_OF_STREAM was the last packet sent, so once its message has arrived the four packets
    // before it have been read too.
    ClientStats s = client_->Stats();
    EXPECT_EQ(s.Packets(AUDIO_SAMPLE), 1u);
    EXPECT_EQ(s.Packets(VIDEO_SAMPLE), 2u);
    EXPECT_EQ(s.Packets(VIDEO_END_FLUSH), 1u);
    EXPECT_EQ(s.Packets(END_OF_STREAM), 1u);
    // Counts the two video samples, the empty one included, but not the audio sample.
    EXPECT_EQ(s.frames, 2u);
    // Five headers plus payloads of 100 and 200000 bytes; the empty sample and the two control
    // packets add headers alone.
    EXPECT_EQ(s.av_bytes, 5 * kMmrAvHeaderSize + 200100);
    EXPECT_EQ(
        LogLinesWith({"\"rec\":\"av\"", "\"name\":\"VIDEO_SAMPLE\"", "\"times_valid\":1",
                      "\"sync_point\":1", "\"start\":400000", "\"stop\":800000", "\"length\":0"})
            .size(),
        1u);
    EXPECT_EQ(LogLinesWith({"\"rec\":\"message\"", "\"name\":\"CLIENT_END_OF_STREAM\""}).size(),
              1u);

    // --once: not done while the session lives, nor while its channel stays open; done once
    // the server has closed channel and AV connection.
    EXPECT_FALSE(client_->WaitDone(milliseconds(100)));
    ASSERT_TRUE(ch->Exchange(DESTROY_PROXY, 3));
    EXPECT_FALSE(client_->WaitDone(milliseconds(100)));
    ch.reset();
    data.Reset();
    EXPECT_TRUE(client_->WaitDone(milliseconds(kWaitMs)));
    EXPECT_TRUE(client_->FatalError().empty());
}

// A refused address still gets a reply, with a nonzero status, and the same channel goes on to
// serve the next case.
TEST_F(ClientTest, ConnectsOnlyToAddressesOfThisMachine) {
    StartClient();
    auto ch = Connect();
    struct Case {
        const char* address;
        int32_t port;
        const char* reason;
    } cases[] = {
        {"192.0.2.1", 9427, "not an address of this machine"},
        {"8.8.8.8", 9427, "not an address of this machine"},
        {"localhost", 9427, "not dotted-decimal"},
        {"127.1", 9427, "not dotted-decimal"},
        {"127.0.0.1", 0, "not a TCP port"},
        {"127.0.0.1", 70000, "not a TCP port"},
    };
    for (const Case& c : cases) {
        auto m = ch->Exchange(CONNECT_SOCKET, 0, ConnectSocketPayload(c.address, c.port));
        ASSERT_TRUE(m) << c.address;
        EXPECT_NE(m->header.status, 0) << c.address;
        EXPECT_EQ(LogLinesWith({"\"outcome\":\"refused\"", c.address, c.reason,
                                "\"port\":" + std::to_string(c.port)})
                      .size(),
                  1u)
            << c.address;
    }
    ClientStats s = client_->Stats();
    EXPECT_EQ(s.av_refused, std::size(cases));
    EXPECT_EQ(s.av_connections, 0u);
    ASSERT_FALSE(Notices().empty());
    EXPECT_NE(Notices()[0].find("refusing AV connection"), std::string::npos);
}

// With av_connect off the server still sees success, so the status alone cannot show that no
// connection was made. The listener has to stay quiet for 300 ms and the log has to say "skipped".
TEST_F(ClientTest, NoAvConnectAnswersButNeverConnects) {
    ClientConfig config;
    config.av_connect = false;
    StartClient(config);
    auto ch = Connect();
    FakeAvListener av;
    auto m = ch->Exchange(CONNECT_SOCKET, 0, ConnectSocketPayload("127.0.0.1", av.port()));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header.status, 0);
    EXPECT_FALSE(av.Accept(300).Valid());
    EXPECT_EQ(LogLinesWith({"\"outcome\":\"skipped\""}).size(), 1u);
}

// Session 0 is destroyed by command while session 1 is left open, so the client must not finish
// yet. Leaving the inner scope closes the channel, which ends session 1 as well and lets the
// client finish.
TEST_F(ClientTest, OnceEndsWhenTheChannelClosesWithItsSessions) {
    ClientConfig config;
    config.once = true;
    StartClient(config);
    {
        auto ch = Connect();
        ASSERT_TRUE(ch->Exchange(INITIALIZE_PROXY, 0, std::vector<uint8_t>(16, 0)));
        ASSERT_TRUE(ch->Exchange(INITIALIZE_PROXY, 1, std::vector<uint8_t>(16, 0)));
        ASSERT_TRUE(ch->Exchange(DESTROY_PROXY, 0));
        EXPECT_FALSE(client_->WaitDone(milliseconds(100)));
    }
    EXPECT_TRUE(client_->WaitDone(milliseconds(kWaitMs)));
    EXPECT_EQ(client_->Stats().sessions_seen, 2u);
}

TEST_F(ClientTest, DecodesJpegFramesOfJpegSessionsAndSavesChosenOnes) {
    ClientConfig config;
    config.frames_dir = dir_.path() + "/frames";
    config.save_every = 2;
    // The directory is made before the client starts, so it is there when the first frame is
    // saved.
    ASSERT_EQ(::mkdir(config.frames_dir.c_str(), 0700), 0);
    StartClient(config);
    auto ch = Connect();
    FakeAvListener av;
    // This subtype is what makes session 4 a JPEG session, so it is sent before the AV connection
    // is opened and any sample arrives.
    auto format = ch->Exchange(VIDEO_FORMAT, 4, MediaTypePayload(kMmrJpegSubtype, 88));
    ASSERT_TRUE(format);
    ASSERT_EQ(format->header.status, 0);
    ASSERT_TRUE(ch->Exchange(CONNECT_SOCKET, 4, ConnectSocketPayload("127.0.0.1", av.port())));
    UniqueFd data = av.Accept();
    ASSERT_TRUE(data.Valid());

    const std::vector<uint8_t> jpeg = JpegFrame(48, 32);
    ASSERT_FALSE(jpeg.empty());
    // Keeps the first third of the file, so the picture data is cut short and the decode must
    // fail. It is sent last, as frame 3.
    const std::vector<uint8_t> broken(jpeg.begin(), jpeg.begin() + jpeg.size() / 3);
    for (const auto* f : {&jpeg, &jpeg, &jpeg, &broken}) {
        MmrAvHeader h = Sample(VIDEO_SAMPLE, 0, static_cast<int32_t>(f->size()));
        ASSERT_TRUE(SendAv(data.Get(), h, *f));
    }
    // Samples get no reply, so wait until each of the four has ended as either decoded or failed.
    ASSERT_TRUE(
        client_->WaitUntil([](const ClientStats& s) { return s.jpeg_decoded + s.jpeg_errors == 4; },
                           milliseconds(kWaitMs)));
    ClientStats s = client_->Stats();
    EXPECT_EQ(s.jpeg_decoded, 3u);
    EXPECT_EQ(s.jpeg_errors, 1u);
    // With save_every at 2, even frame numbers are saved, counting from 0.
    EXPECT_EQ(s.frames_saved, 2u);  // frames 0 and 2
    EXPECT_EQ(LogLinesWith({"\"rec\":\"jpeg\"", "\"frame\":3", "\"outcome\":\"error\""}).size(),
              1u);

    // The saved picture is the frame, the right way up.
    std::ifstream in(config.frames_dir + "/session4-frame2.ppm", std::ios::binary);
    // The file is read in binary: a 13-byte header, then 48 * 32 * 3 = 4608 bytes of pixels.
    std::string ppm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string header = "P6\n48 32\n255\n";
    ASSERT_EQ(ppm.size(), header.size() + 48 * 32 * 3);
    EXPECT_EQ(ppm.substr(0, header.size()), header);
    // Returns the first of a pixel's three bytes, with rows stored from the top: pixel (10, 2)
    // starts (2 * 48 + 10) * 3 = 318 bytes after the header. The cast keeps values above 127 from
    // turning negative where char is signed.
    auto pixel = [&](int x, int y) {
        return static_cast<uint8_t>(ppm[header.size() + (static_cast<size_t>(y) * 48 + x) * 3]);
    };
    // The sample picture is darker near the top than near the bottom, so a picture saved upside
    // down would fail this comparison.
    EXPECT_LT(pixel(10, 2) + 100, pixel(10, 29));
    struct stat st;
    EXPECT_NE(::stat((config.frames_dir + "/session4-frame1.ppm").c_str(), &st), 0);
}

// Calls the decoder directly, without a client, on empty input, on bytes that are no JPEG and on
// an image that is too large.
TEST(ClientJpegFrame, RefusesWhatIsNotABoundedJpegImage) {
    DecodedFrame frame;
    std::string error;
    EXPECT_FALSE(DecodeJpegFrame({}, &frame, &error));
    const std::vector<uint8_t> garbage(100, 0x42);
    EXPECT_FALSE(DecodeJpegFrame(garbage, &frame, &error));
    EXPECT_NE(error.find("not a decodable JPEG image"), std::string::npos) << error;
    // A valid header announcing 60000 x 60000 pixels: refused before any pixel memory.
    std::vector<uint8_t> huge = JpegFrame(64, 48);
    ASSERT_FALSE(huge.empty());
    // Patches the size fields of the first frame header found. Both are big-endian, so EA 60 reads
    // as 0xEA60 = 60000. The loop bound keeps i + 8 inside the buffer.
    for (size_t i = 0; i + 8 < huge.size(); ++i) {
        if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {  // SOF0: length, precision, height, width
            huge[i + 5] = 0xEA;
            huge[i + 6] = 0x60;
            huge[i + 7] = 0xEA;
            huge[i + 8] = 0x60;
            break;
        }
    }
    EXPECT_FALSE(DecodeJpegFrame(huge, &frame, &error));
    // The message has to name the size limit; a general decode error would mean the image was
    // turned down for another reason.
    EXPECT_NE(error.find("beyond"), std::string::npos) << error;
}

}  // namespace
}  // namespace mmr::client::testing

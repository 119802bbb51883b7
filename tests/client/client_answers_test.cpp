// How the client answers commands: replies, the per-command and per-subtype policies, and
// the JSON lines it logs for them.
#include <gtest/gtest.h>

#include <chrono>

#include "client/guid_text.h"
#include "tests/client/client_fixture.h"

namespace mmr::client::testing {
namespace {

using std::chrono::milliseconds;

// The two ids differ in their first field and share all the others, so a per-subtype policy has to
// compare that field to tell them apart: below, kWmv3 is refused with 42 while kWma2 passes with
// 0.
const GUID kWmv3{0x33564D57, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
const GUID kWma2{0x00000161, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// Sends twelve commands on one channel and checks each reply, then compares the client's counters
// and log with what was sent. Sessions 33 and 5 are used without an INITIALIZE_PROXY of their own,
// so replies must echo the session id of the command rather than depend on a registration.
TEST_F(ClientTest, AnswersEveryCommandWithItsIdAndSession) {
    ClientConfig config;
    config.transport = 7;
    config.open_url = {352, 288, 0x1F, 123456789};
    StartClient(config);
    auto ch = Connect();

    auto init = ch->Exchange(INITIALIZE_PROXY, 0, std::vector<uint8_t>(16, 0));
    ASSERT_TRUE(init);
    EXPECT_EQ(init->header.commandId, INITIALIZE_PROXY);
    EXPECT_EQ(init->header.sessionId, 0);
    EXPECT_EQ(init->header.status, 0);
    // Must hold before the copy below, which writes as many bytes into the fixed reply record as
    // the payload has.
    ASSERT_EQ(init->payload.size(), kMmrProxyReplySize);
    MmrProxyReply reply;
    std::copy(init->payload.begin(), init->payload.end(), reply.bytes);
    EXPECT_EQ(reply.TransportNumber(), 7);

    std::u16string url = u"http://h/a.mpg";
    auto open = ch->Exchange(OPEN_URL, 33, MmrEncodeUrl(url));
    ASSERT_TRUE(open);
    EXPECT_EQ(open->header.sessionId, 33);
    MmrOpenUrlReply r;
    ASSERT_EQ(open->payload.size(), kMmrOpenUrlReplySize);
    // The decoded fields must come back as the four config.open_url values, in the same order.
    ASSERT_TRUE(MmrOpenUrlReply::Decode(open->payload, &r));
    EXPECT_EQ(r.videoWidth, 352);
    EXPECT_EQ(r.videoHeight, 288);
    EXPECT_EQ(r.seekingCapabilities, 0x1Fu);
    EXPECT_EQ(r.duration, 123456789);

    // Every other command: status 0, no payload, its own id and session.
    struct Cmd {
        int32_t id;
        size_t length;
    } cmds[] = {{RUN, 8},          {STOP, 0},          {PAUSE, 0},
                {BEGINFLUSH, 0},   {VIDEO_WINDOW, 16}, {SET_VOLUME, 4},
                {SET_BALANCE, 4},  {COLOR_KEY, 12},    {SET_POSITIONS, 32},
                {DESTROY_PROXY, 0}};
    // The payloads are zero-filled because just their lengths matter here; the same lengths enter
    // the byte total further down. DESTROY_PROXY stands last so that its answer can mark the end
    // of the whole run.
    for (const Cmd& c : cmds) {
        auto m = ch->Exchange(c.id, 5, std::vector<uint8_t>(c.length, 0));
        ASSERT_TRUE(m) << c.id;
        EXPECT_EQ(m->header.commandId, c.id);
        EXPECT_EQ(m->header.sessionId, 5);
        EXPECT_EQ(m->header.status, 0);
        EXPECT_EQ(m->header.payloadLength, 0);
    }
    // Reading a reply does not by itself show that the client has already counted it, so wait for
    // the last answer to appear in the counters before taking the snapshot.
    EXPECT_TRUE(client_->WaitUntil(
        [](const ClientStats& s) { return s.Answers(DESTROY_PROXY) == 1; }, milliseconds(kWaitMs)));
    ClientStats s = client_->Stats();
    EXPECT_EQ(s.Commands(INITIALIZE_PROXY), 1u);
    EXPECT_EQ(s.Commands(RUN), 1u);
    // Twelve 16-byte headers plus the payloads. The URL has 14 UTF-16 units and adds 28 bytes,
    // with no terminator, so the total is 192 + 16 + 28 + 76 = 312.
    EXPECT_EQ(s.channel_bytes_in, 16u * 12 + 16 + 2 * url.size() + 8 + 16 + 4 + 4 + 12 + 32);

    // One JSON line per record in each direction, with the decoded fields.
    EXPECT_EQ(LogLinesWith({"\"dir\":\"in\"", "\"rec\":\"command\"", "\"name\":\"OPEN_URL\"",
                            "\"session\":33", "\"url\":\"http://h/a.mpg\""})
                  .size(),
              1u);
    EXPECT_EQ(LogLinesWith({"\"dir\":\"out\"", "\"rec\":\"result\"",
                            "\"name\":\"INITIALIZE_PROXY\"", "\"status\":0", "\"length\":16"})
                  .size(),
              1u);
    // INITIALIZE_PROXY, OPEN_URL and the ten commands of the table make twelve in each direction.
    EXPECT_EQ(LogLinesWith({"\"rec\":\"command\""}).size(), 12u);
    EXPECT_EQ(LogLinesWith({"\"rec\":\"result\""}).size(), 12u);
}

// Covers both ways to refuse: by command id and by the subtype inside a media type payload. The
// configured status must reach the server unchanged, negative values included.
TEST_F(ClientTest, RefusesChosenCommandsAndSubtypes) {
    ClientConfig config;
    config.commands[SET_VOLUME].refuse = true;
    config.commands[SET_VOLUME].status = -3;
    config.commands[INITIALIZE_PROXY].refuse = true;
    config.commands[INITIALIZE_PROXY].status = 1;
    // One subtype entry covers VIDEO_FORMAT and AUDIO_FORMAT alike, since it is keyed by the
    // subtype and not by the command.
    config.subtypes.push_back({GuidBytes(kWmv3), 42});
    StartClient(config);
    auto ch = Connect();

    struct Case {
        int32_t id;
        std::vector<uint8_t> payload;
        int32_t status;
    } cases[] = {
        {SET_VOLUME, std::vector<uint8_t>(4, 0), -3}, {SET_BALANCE, std::vector<uint8_t>(4, 0), 0},
        {VIDEO_FORMAT, MediaTypePayload(kWmv3), 42},  {AUDIO_FORMAT, MediaTypePayload(kWmv3), 42},
        {AUDIO_FORMAT, MediaTypePayload(kWma2), 0},
    };
    // SET_BALANCE and the kWma2 case are the controls: they show that a refusal does not spill
    // over to a neighbouring command or to another subtype of the same command.
    for (const Case& c : cases) {
        auto m = ch->Exchange(c.id, 1, c.payload);
        ASSERT_TRUE(m) << c.id;
        EXPECT_EQ(m->header.commandId, c.id);
        EXPECT_EQ(m->header.status, c.status) << c.id;
    }
    // A refused registration carries no reply record.
    auto init = ch->Exchange(INITIALIZE_PROXY, 2, std::vector<uint8_t>(16, 0));
    ASSERT_TRUE(init);
    EXPECT_EQ(init->header.status, 1);
    EXPECT_TRUE(init->payload.empty());
    // AUDIO_FORMAT carried the same subtype, so the command name is needed to narrow the match to
    // one line.
    EXPECT_EQ(
        LogLinesWith({"\"name\":\"VIDEO_FORMAT\"", "\"subtype\":\"" + GuidToText(kWmv3) + "\""})
            .size(),
        1u);
}

// Three policies run on one channel, with the drop last because it ends that channel.
TEST_F(ClientTest, DelaysNeverAnswersAndDrops) {
    ClientConfig config;
    config.commands[PAUSE].delay_ms = 150;
    config.commands[COLOR_KEY].never_answer = true;
    config.commands[SET_POSITIONS].drop = true;
    StartClient(config);
    auto ch = Connect();

    // A late answer comes after its delay; a no-wait command sent meanwhile is answered
    // first, since each answer is due on its own clock.
    auto t0 = std::chrono::steady_clock::now();
    // Both commands go out before any read; waiting for the PAUSE reply first would hide the
    // reordering. The clock starts before the send, so the measured time cannot fall short of the
    // 150 ms delay.
    ASSERT_TRUE(ch->Send(PAUSE, 0));
    ASSERT_TRUE(ch->Send(STOP, 0));
    auto first = ch->Read();
    auto second = ch->Read();
    auto elapsed = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->header.commandId, STOP);
    EXPECT_EQ(second->header.commandId, PAUSE);
    EXPECT_GE(elapsed, milliseconds(150));

    // Never answered: nothing comes, and the channel goes on.
    ASSERT_TRUE(ch->Send(COLOR_KEY, 0, std::vector<uint8_t>(12, 0)));
    EXPECT_FALSE(ch->Read(200));
    // This also guards against a late COLOR_KEY answer: it would be read here in place of the RUN
    // reply and fail the id check.
    auto run = ch->Exchange(RUN, 0, std::vector<uint8_t>(8, 0));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->header.commandId, RUN);

    // Drop: the channel is closed without an answer.
    ASSERT_TRUE(ch->Send(SET_POSITIONS, 0, std::vector<uint8_t>(32, 0)));
    EXPECT_TRUE(ch->ClosedByPeer());
    EXPECT_EQ(LogLinesWith({"\"event\":\"drop\"", "\"name\":\"SET_POSITIONS\""}).size(), 1u);
    EXPECT_EQ(LogLinesWith({"\"event\":\"no_answer\"", "\"name\":\"COLOR_KEY\""}).size(), 1u);

    // The client keeps listening for the next channel.
    auto again = Connect();
    auto stop = again->Exchange(STOP, 1);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->header.status, 0);
}

}  // namespace
}  // namespace mmr::client::testing

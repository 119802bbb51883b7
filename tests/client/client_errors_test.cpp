// A server that speaks nonsense ends the client with an error naming the cause; an endpoint
// the client cannot listen on is refused at Start.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "client/channel_endpoint.h"
#include "tests/client/client_fixture.h"

namespace mmr::client::testing {
namespace {

using std::chrono::milliseconds;

// The tests feed a client malformed commands and AV headers, or give it a directory it can't use,
// and look for a fragment of the expected cause in its error text. Raw bytes are built by hand
// with Header and Concat, since they must break rules that the ordinary helpers keep. Errors
// during a connection end the client and appear in FatalError; errors in setting up the endpoint
// make Start return false. A client holds its endpoint while it lives, so client_ is reset before
// another is started on the same directory.
ClientConfig InDir(const std::string& dir) {
    ClientConfig c;
    c.channel_dir = dir;
    return c;
}

std::vector<uint8_t> Header(int32_t id, int32_t reserved, int32_t session, int32_t length) {
    // A command header is four little-endian 32-bit words: id, reserved word, session and payload
    // length. Signed arguments are cast so that -1 goes out as FF FF FF FF.
    std::vector<uint8_t> b(16);
    MmrPutLe32(&b[0], static_cast<uint32_t>(id));
    MmrPutLe32(&b[4], static_cast<uint32_t>(reserved));
    MmrPutLe32(&b[8], static_cast<uint32_t>(session));
    MmrPutLe32(&b[12], static_cast<uint32_t>(length));
    return b;
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    // The first argument is taken by value, so it can be extended here without touching the
    // caller's bytes.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(ClientTest, NonsenseOnTheChannelIsAFatalErrorNamingTheCause) {
    // The record is 78 bytes: 68 up to the end of cbFormat, then 10 format bytes. The header in
    // the table announces the true 78, so only the inner count of 11 is wrong.
    std::vector<uint8_t> bad_media = MediaTypePayload(GUID{}, 10);
    MmrPutLe32(&bad_media[64], 11);  // cbFormat one more than the bytes that follow
    std::vector<uint8_t> no_nul(36, 'A');
    // Most of the bad lengths are sent as a bare header with the connection left open. The client
    // must therefore refuse them from the header alone; waiting for 2147483647 bytes, or even for
    // 3, would run into the time limit.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool close_after;  // the server hangs up after sending
        const char* cause;
    } cases[] = {
        {"unknown id", Header(22, 0, 0, 0), false, "command id 22 is not a command"},
        {"message 16 from the server", Header(16, 0, 0, 0), false, "command id 16"},
        {"reserved word", Header(RUN, 5, 0, 8), false, "reserved word 5"},
        {"negative session", Header(STOP, 0, -1, 0), false, "negative session id -1"},
        {"negative length", Header(OPEN_URL, 0, 0, -4), false, "absurd payload length -4"},
        {"huge length", Header(VIDEO_FORMAT, 0, 0, 0x7FFFFFFF), false,
         "absurd payload length 2147483647"},
        {"fixed size", Header(SET_VOLUME, 0, 0, 3), false, "payload length 3, expected 4"},
        {"media record", Concat(Header(AUDIO_FORMAT, 0, 0, 78), bad_media), false,
         "not a media-type record"},
        {"odd url", Concat(Header(OPEN_URL, 0, 0, 3), {1, 2, 3}), false, "odd length 3"},
        {"address", Concat(Header(CONNECT_SOCKET, 0, 0, 36), no_nul), false, "no terminating NUL"},
        {"short header", {1, 0, 0, 0, 0, 0}, true, "after 6 of 16 command header bytes"},
        {"short payload", Concat(Header(RUN, 0, 0, 8), {1, 2}), true, "2 came before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartClient();
        auto ch = Connect();
        ASSERT_TRUE(ch->SendRaw(c.bytes));
        // Truncated records need the end of the stream, or the client would go on waiting for the
        // rest. Only the sending direction is shut, so the test can still see the client close its
        // side.
        if (c.close_after)
            ::shutdown(ch->fd(), SHUT_WR);
        ASSERT_TRUE(client_->WaitDone(milliseconds(kWaitMs)));
        EXPECT_NE(client_->FatalError().find(c.cause), std::string::npos) << client_->FatalError();
        EXPECT_TRUE(ch->ClosedByPeer());
        // One line is expected on every pass, which relies on lines logged by the clients of
        // earlier passes not being counted.
        EXPECT_EQ(LogLinesWith({"\"rec\":\"error\""}).size(), 1u);
        client_.reset();
    }
}

// A server that hangs up while the client's answers are still unread makes the client's
// next read fail with a reset rather than an end of file: at a record boundary that is the
// channel's end all the same, not nonsense.
TEST_F(ClientTest, AHangUpWithAnswersUnreadEndsTheChannelCleanly) {
    ClientConfig once;
    once.once = true;  // done once every session is destroyed and the channel gone
    StartClient(once);
    auto ch = Connect();
    // SendRaw is used instead of Exchange because Exchange would read the answer, and the answers
    // have to stay unread for this case.
    ASSERT_TRUE(ch->SendRaw(Concat(Header(INITIALIZE_PROXY, 0, 0, 16), std::vector<uint8_t>(16))));
    ASSERT_TRUE(ch->SendRaw(Header(DESTROY_PROXY, 0, 0, 0)));
    const auto end = std::chrono::steady_clock::now() + milliseconds(kWaitMs);
    // The log shows that the client has sent its last answer without taking anything off the
    // channel. The deadline keeps a client that never answers from hanging the test.
    while (LogLinesWith({"\"rec\":\"result\"", "\"name\":\"DESTROY_PROXY\""}).empty() &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(milliseconds(5));
    ch.reset();  // closes with both answers unread
    ASSERT_TRUE(client_->WaitDone(milliseconds(kWaitMs)));
    EXPECT_EQ(client_->FatalError(), "");
    EXPECT_EQ(LogLinesWith({"\"rec\":\"error\""}).size(), 0u);
}

TEST_F(ClientTest, NonsenseOnTheAvConnectionIsFatal) {
    // Each header is sent without any payload, so the refusal has to come from the header fields.
    // The lambdas are called on the spot to change the payload length of an otherwise ordinary
    // control header; 0x40000000 is the 1073741824 named in the cause.
    struct Case {
        MmrAvHeader header;
        const char* cause;
    } cases[] = {
        {MmrAvHeader::Control(9), "unknown packet type 9"},
        {[] {
             MmrAvHeader h = MmrAvHeader::Control(VIDEO_SAMPLE);
             h.payloadLength = -1;
             return h;
         }(),
         "absurd payload length -1"},
        {[] {
             MmrAvHeader h = MmrAvHeader::Control(AUDIO_SAMPLE);
             h.payloadLength = 0x40000000;
             return h;
         }(),
         "absurd payload length 1073741824"},
        {[] {
             MmrAvHeader h = MmrAvHeader::Control(END_OF_STREAM);
             h.payloadLength = 4;
             return h;
         }(),
         "END_OF_STREAM carries 4 payload bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cause);
        StartClient();
        auto ch = Connect();
        FakeAvListener av;
        ASSERT_TRUE(ch->Exchange(CONNECT_SOCKET, 0, ConnectSocketPayload("127.0.0.1", av.port())));
        UniqueFd data = av.Accept();
        ASSERT_TRUE(data.Valid());
        ASSERT_TRUE(SendAv(data.Get(), c.header));
        // The client was started without once, so finishing here can only come from the fatal
        // error, even though the channel itself saw nothing wrong.
        ASSERT_TRUE(client_->WaitDone(milliseconds(kWaitMs)));
        EXPECT_NE(client_->FatalError().find(c.cause), std::string::npos) << client_->FatalError();
        client_.reset();
    }
}

TEST_F(ClientTest, RefusesEndpointsItCannotListenOn) {
    std::string error;
    // Another client already listens there.
    StartClient();
    // This is the directory the running fixture client listens in, so the second client meets a
    // live endpoint rather than a leftover file.
    Client second(InDir(dir_.path() + "/chan"));
    EXPECT_FALSE(second.Start(&error));
    EXPECT_NE(error.find("in use by another client"), std::string::npos) << error;
    client_.reset();

    // A stale socket file from a client that died is replaced.
    {
        std::string path;
        // Closing a Unix socket does not remove its file, so leaving this block gives up the
        // descriptor but leaves the path behind, as a dead client would.
        UniqueFd stale = ListenOnChannelEndpoint(dir_.path() + "/chan", &path, &error);
        ASSERT_TRUE(stale.Valid()) << error;
    }
    StartClient();
    client_.reset();

    // Each directory is made by a function, so it is created only when its case runs.
    struct Case {
        const char* what;
        std::function<std::string()> make_dir;
        const char* cause;
    } cases[] = {
        {"a file in place of the directory",
         [&] {
             std::string p = dir_.path() + "/file";
             // The temporary stream is closed at the end of this statement, so the file exists
             // before its path is returned.
             std::ofstream(p) << "x";
             return p;
         },
         "is not a directory"},
        {"a directory others may write",
         [&] {
             // The umask can cut the mode given to mkdir, so the write bits for group and others
             // are set by a separate chmod.
             std::string p = dir_.path() + "/open";
             ::mkdir(p.c_str(), 0700);
             ::chmod(p.c_str(), 0777);
             return p;
         },
         "writable by group or others"},
        {"a file in place of the endpoint",
         [&] {
             std::string p = dir_.path() + "/plain";
             ::mkdir(p.c_str(), 0700);
             // The directory itself is private and valid, which leaves the regular file at the
             // endpoint's name as the only reason to refuse.
             std::ofstream(p + "/MMRVDX") << "x";
             return p;
         },
         "exists and is not a socket"},
        {"a path too long for a socket",
         [&] {
             // A name of 120 characters is legal for a directory, but a Linux socket address holds
             // a path of at most 108 bytes.
             std::string p = dir_.path() + "/" + std::string(120, 'd');
             ::mkdir(p.c_str(), 0700);
             return p;
         },
         "too long"},
    };
    for (const Case& c : cases) {
        Client client(InDir(c.make_dir()));
        EXPECT_FALSE(client.Start(&error)) << c.what;
        // The error string is shared by all cases, but their causes differ, so a message left over
        // from an earlier one would not match.
        EXPECT_NE(error.find(c.cause), std::string::npos) << c.what << ": " << error;
    }
}

}  // namespace
}  // namespace mmr::client::testing

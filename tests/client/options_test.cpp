// Command line, GUID text, address text and JSON escaping: the parts of the client an
// operator types or reads, or a server announces.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "client/guid_text.h"
#include "client/json_log.h"
#include "client/local_address.h"
#include "client/options.h"
#include "netserver/records.h"

namespace mmr::client {
namespace {

// Parses without the fourth argument, the handler for a front end's own options that the jitter
// case below passes.
ParseOutcome Parse(std::vector<std::string> args, ClientConfig* config, std::string* error) {
    return ParseOptions(args, config, error);
}

TEST(ClientOptions, PoliciesCombinePerCommand) {
    ClientConfig c;
    std::string error;
    // Commands are given by name or by number, and options for one command add up:
    // INITIALIZE_PROXY:-7 and 14:250 meet in the same entry, which ends with status -7 and a delay
    // of 250.
    ASSERT_EQ(Parse({"--refuse",
                     "INITIALIZE_PROXY:-7",
                     "--delay",
                     "14:250",
                     "--never-answer",
                     "PAUSE",
                     "--drop-on",
                     "17",
                     "--refuse",
                     "6",
                     "--transport",
                     "3",
                     "--open-url",
                     "320,240,5,100000000",
                     "--no-av-connect",
                     "--once",
                     "--log",
                     "/tmp/x.jsonl",
                     "--refuse-subtype",
                     "WMV3:9",
                     "--save-frames",
                     "/tmp/f",
                     "--save-every",
                     "5",
                     "--play-urls"},
                    &c, &error),
              ParseOutcome::kRun)
        << error;
    EXPECT_TRUE(c.commands[INITIALIZE_PROXY].refuse);
    EXPECT_EQ(c.commands[INITIALIZE_PROXY].status, -7);
    EXPECT_EQ(c.commands[INITIALIZE_PROXY].delay_ms, 250);
    EXPECT_TRUE(c.commands[PAUSE].never_answer);
    EXPECT_TRUE(c.commands[SET_POSITIONS].drop);
    // "--refuse 6" gave no status, so the entry takes the default one.
    EXPECT_EQ(c.commands[AUDIO_FORMAT].status, kDefaultRefuseStatus);
    EXPECT_EQ(c.transport, 3);
    EXPECT_EQ(c.open_url.width, 320);
    EXPECT_EQ(c.open_url.height, 240);
    EXPECT_EQ(c.open_url.seeking_caps, 5u);
    EXPECT_EQ(c.open_url.duration, 100000000);
    EXPECT_FALSE(c.av_connect);
    EXPECT_TRUE(c.once);
    EXPECT_EQ(c.log_path, "/tmp/x.jsonl");
    EXPECT_EQ(c.frames_dir, "/tmp/f");
    EXPECT_EQ(c.save_every, 5u);
    EXPECT_TRUE(c.play_urls);
    ASSERT_EQ(c.subtypes.size(), 1u);
    // The subtype is kept as encoded bytes and has to be decoded before comparing. The first
    // letter is the lowest byte: 57 4D 56 33 in memory reads as 0x33564D57.
    EXPECT_EQ(MmrDecodeGuid(c.subtypes[0].subtype.data()).Data1, 0x33564D57u);  // 'W' 'M' 'V' '3'
    EXPECT_EQ(c.subtypes[0].status, 9);
}

TEST(ClientOptions, BadInputNamesTheCause) {
    // The cause is a part of the message that must appear, not the whole of it. A refusal with
    // status 0 is rejected because 0 is what a successful answer carries, and 99999999999 does not
    // fit in 32 bits.
    struct Case {
        std::vector<std::string> args;
        const char* cause;
    } cases[] = {
        {{"--refuse", "10"}, "unknown command id '10'"},  // a gap in the catalog
        {{"--refuse", "CLIENT_END_OF_STREAM"}, "unknown command id"},
        {{"--refuse", "RUN:0"}, "non-zero"},
        {{"--refuse", "RUN:abc"}, "status 'abc'"},
        {{"--delay", "RUN"}, "delay in milliseconds"},
        {{"--delay", "RUN:-5"}, "delay in milliseconds"},
        {{"--refuse-subtype", "{1234}"}, "neither a GUID nor a FOURCC"},
        {{"--transport"}, "--transport needs"},
        {{"--transport", "99999999999"}, "--transport needs"},
        {{"--open-url", "1,2,3"}, "W,H,CAPS,DURATION"},
        {{"--open-url", "-1,2,3,4"}, "W,H,CAPS,DURATION"},
        {{"--log"}, "needs a path"},
        {{"--save-every", "0"}, "--save-every needs a count of at least 1"},
        {{"--bogus"}, "unknown option '--bogus'"},
    };
    for (const Case& c : cases) {
        // A fresh config for each row, so nothing a failed parse has already stored reaches the
        // next one.
        ClientConfig config;
        std::string error;
        EXPECT_EQ(Parse(c.args, &config, &error), ParseOutcome::kError) << c.args[0];
        EXPECT_NE(error.find(c.cause), std::string::npos) << error;
    }
}

TEST(ClientOptions, ValuesAfterAnEqualsSignAndTheEndOfOptions) {
    ClientConfig c;
    std::string error;
    // Only the first equals sign separates name from value, so the log path keeps its own:
    // "/tmp/a=b.jsonl". Both spellings of an option may be mixed, and a closing "--" with nothing
    // after it is accepted.
    ASSERT_EQ(Parse({"--delay=RUN:40", "--log=/tmp/a=b.jsonl", "--end-of-stream-delay=250",
                     "--freeze-on", "PAUSE", "--pause-stops-reading", "--av-allow=10.1.0.0/16",
                     "--av-allow", "192.0.2.9", "--no-frame-hash", "--"},
                    &c, &error),
              ParseOutcome::kRun)
        << error;
    EXPECT_EQ(c.commands[RUN].delay_ms, 40);
    EXPECT_EQ(c.log_path, "/tmp/a=b.jsonl");
    EXPECT_EQ(c.end_of_stream_delay_ms, 250);
    EXPECT_EQ(c.freeze_on, PAUSE);
    EXPECT_TRUE(c.pause_stops_reading);
    // A repeated --av-allow appends in the order given and does not replace the earlier entry.
    EXPECT_EQ(c.av_addresses.allow, (std::vector<std::string>{"10.1.0.0/16", "192.0.2.9"}));
    EXPECT_FALSE(c.hash_frames);
    EXPECT_TRUE(c.av_addresses.local_addresses);  // mmr-client's server is on this machine

    // A front end's own options come first.
    ClientConfig e;
    int jitter = 0;
    // The handler is offered the arguments with an index and returns how many it has used: 2 for
    // "--jitter-ms 80", or 0 to leave the argument to the common options, as happens with
    // "--once".
    ASSERT_EQ(ParseOptions({"--jitter-ms", "80", "--once"}, &e, &error,
                           [&](const std::vector<std::string>& a, size_t i, std::string*) {
                               if (a[i] != "--jitter-ms")
                                   return 0;
                               jitter = std::stoi(a[i + 1]);
                               return 2;
                           }),
              ParseOutcome::kRun)
        << error;
    EXPECT_EQ(jitter, 80);
    EXPECT_TRUE(e.once);

    // An untouched config hashes frames, so the false checked above can only have come from
    // --no-frame-hash.
    ClientConfig d;
    EXPECT_TRUE(d.hash_frames);
    EXPECT_EQ(Parse({"--version"}, &d, &error), ParseOutcome::kVersion);
    // After "--" even a known option counts as a plain argument, and none is taken. The prefix
    // length 40 is more than the 32 bits of an IPv4 address.
    const struct {
        std::vector<std::string> args;
        const char* cause;
    } bad[] = {
        {{"--once=yes"}, "--once takes no value"},
        {{"--", "--once"}, "unexpected argument '--once'"},
        {{"--end-of-stream-delay", "-1"}, "not a delay in milliseconds"},
        {{"--av-allow", "10.0.0.0/40"}, "--av-allow needs A.B.C.D[/BITS]"},
        {{"--av-allow=host.example"}, "--av-allow needs"},
        {{"--freeze-on", "22"}, "--freeze-on: unknown command id"},
    };
    for (const auto& b : bad) {
        ClientConfig config;
        EXPECT_EQ(Parse(b.args, &config, &error), ParseOutcome::kError) << b.args[0];
        EXPECT_NE(error.find(b.cause), std::string::npos) << error;
    }
}

TEST(ClientGuidText, ParsesRegistryFormAndFourcc) {
    GUID g{};
    ASSERT_TRUE(ParseGuidText("{4E497FB3-3D78-45EF-A267-F0D5A2C03080}", &g));
    EXPECT_EQ(g.Data1, 0x4E497FB3u);
    EXPECT_EQ(g.Data2, 0x3D78);
    EXPECT_EQ(g.Data3, 0x45EF);
    // The fourth group, A267, fills Data4[0] and Data4[1], and the last group fills Data4[2] to
    // Data4[7], so the final byte is 0x80.
    EXPECT_EQ(g.Data4[0], 0xA2);
    EXPECT_EQ(g.Data4[7], 0x80);
    EXPECT_EQ(GuidToText(g), "{4E497FB3-3D78-45EF-A267-F0D5A2C03080}");
    GUID h{};
    // Braces are optional and hex digits may be in either case, while GuidToText() writes capitals
    // in braces.
    ASSERT_TRUE(ParseGuidText("4e497fb3-3d78-45ef-a267-f0d5a2c03080", &h));
    EXPECT_EQ(g, h);
    // Four characters become Data1, first letter lowest (59 55 59 32 gives 32595559), and the rest
    // is the fixed tail shared by FOURCC subtypes.
    ASSERT_TRUE(ParseGuidText("YUY2", &g));
    EXPECT_EQ(GuidToText(g), "{32595559-0000-0010-8000-00AA00389B71}");
    // In order: empty, one digit short, a letter that is not hex, no dashes, and an opening brace
    // without its partner.
    for (const char* bad :
         {"", "{4E497FB3-3D78-45EF-A267-F0D5A2C0308}", "4E497FB3-3D78-45EF-A267-F0D5A2C0308G",
          "4E497FB33D7845EFA267F0D5A2C03080", "{4E497FB3-3D78-45EF-A267-F0D5A2C03080"})
        EXPECT_FALSE(ParseGuidText(bad, &g)) << bad;
}

// The AV address a server announces is connected to as parsed: text cut short at a NUL
// must not pass as the address before it.
TEST(ClientLocalAddress, ParseIpv4TakesOnlyWholeDottedDecimalText) {
    using namespace std::string_literals;
    uint32_t addr = 0;
    ASSERT_TRUE(ParseIpv4("127.0.0.1", &addr));
    // The result is in network byte order, ready for a socket address.
    EXPECT_EQ(addr, htonl(0x7F000001u));
    // The s suffix keeps the NULs, where a plain literal would end at the first one and test a
    // valid address. Some literals are split because "\01" would be read as a single octal escape
    // and not as a NUL followed by 1.
    for (const std::string& bad : {"1.2.3.4\0x"s, "1.2.3.4\0"s,
                                   "\0"
                                   "1.2.3.4"s,
                                   "127.0.0.1\0"
                                   "0.0.0.0"s,
                                   ""s, "1.2.3"s, "1.2.3.4 "s, "0x7f.0.0.1"s, "1.2.3.256"s}) {
        // A marker that is set again for each text, so any write by a refused parse shows.
        addr = 0xA5A5A5A5u;
        EXPECT_FALSE(ParseIpv4(bad, &addr)) << testing::PrintToString(bad);
        EXPECT_EQ(addr, 0xA5A5A5A5u) << "a refusal writes nothing";
    }
}

TEST(ClientJsonLine, EscapesWhatAPeerSends) {
    JsonLine line;
    line.Str("s", "a\"b\\c\n\x01")
        .Bytes("b", std::string("x\xff\x7f", 3))
        .Int("i", -5)
        .Bool("t", true);
    EXPECT_EQ(line.Text(), R"({"s":"a\"b\\c\n\u0001","b":"x\u00ff\u007f","i":-5,"t":true})");
}

}  // namespace
}  // namespace mmr::client

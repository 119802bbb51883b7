/*
 * Turns the argument vector into settings on the caller's ClientConfig in one left-to-right pass
 * that stops at the first bad option. Each turn offers the argument to the front end's hook,
 * splits off an inline value, then walks one if-chain whose branches fetch their value through a
 * shared lambda and check it with the small parsers. Those parsers only say true or false; the
 * branch words the message. Settings are written as they are met, so after an error the config may
 * already hold the options before it. Repeating a single-valued option overwrites it, while
 * subtype rules and allowed addresses accumulate.
 */
#include "client/options.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>

#include "client/av_policy.h"
#include "client/catalog.h"
#include "client/channel_endpoint.h"
#include "client/guid_text.h"

namespace mmr::client {
namespace {

// Takes the whole text or nothing. Base 0 lets strtoll read decimal, hex and octal, so "0x10" is
// 16 and "010" is 8. *out is written only on success, so a caller's default survives a failure.
bool ParseInt64(const std::string& text, int64_t lo, int64_t hi, int64_t* out) {
    if (text.empty())
        return false;
    // strtoll reports overflow through errno and does not clear it on success, so a stale value
    // from an earlier call would refuse a good number.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 0);
    // "12x" leaves end at the x, and text without digits leaves it at the start of the text, so
    // both fail the test for the terminating zero.
    if (errno != 0 || end == nullptr || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// The range is checked in 64 bits before narrowing, so 2147483648 is refused instead of wrapping
// to a negative number.
bool ParseInt32(const std::string& text, int32_t* out) {
    int64_t v = 0;
    if (!ParseInt64(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                    &v))
        return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Tries the text as a name first, then as a number. A number must also be in the catalog, so a
// mistyped id is refused at startup instead of becoming a rule for an unknown command.
bool ParseCommandId(const std::string& text, int32_t* id) {
    if (CommandIdFromName(text, id))
        return true;
    int32_t v = 0;
    if (!ParseInt32(text, &v) || !IsCatalogCommand(v))
        return false;
    *id = v;
    return true;
}

// Splits "A:B" at the last colon; B empty when there is none.
void SplitColon(const std::string& text, std::string* a, std::string* b) {
    // A trailing colon gives the same empty second part as no colon, so "14:" and "14" mean the
    // same to the callers.
    size_t pos = text.rfind(':');
    if (pos == std::string::npos) {
        *a = text;
        b->clear();
    } else {
        *a = text.substr(0, pos);
        *b = text.substr(pos + 1);
    }
}

// Keeps empty fields: "1,,3" gives three parts and an empty text gives one. The caller's checks of
// count and numbers then refuse them.
std::vector<std::string> SplitComma(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(',', start);
        // For the last field pos is npos, and npos - start still exceeds what remains, so substr
        // stops at the end of the text.
        parts.push_back(text.substr(start, pos - start));
        if (pos == std::string::npos)
            return parts;
        start = pos + 1;
    }
}

// A refusal status: non-zero, since 0 is the protocol's success.
bool ParseStatus(const std::string& text, int32_t* status) {
    // An option given without a status gets the default; only a status that is present has to
    // parse.
    if (text.empty()) {
        *status = kDefaultRefuseStatus;
        return true;
    }
    // A parsed 0 has been written to *status by the time it is refused, so the value counts only
    // when this returns true.
    return ParseInt32(text, status) && *status != 0;
}

}  // namespace

// Nothing ties this text to the if-chain in ParseOptions, so an option added there needs its line
// here too. A front end's extra options do not appear in it.
std::string UsageText() {
    return "usage: mmr-client [options]\n"
           "Reference thin client: listens on <channel dir>/MMRVDX, answers every command,\n"
           "connects the AV socket to the announced local address and reads AV packets.\n"
           "The channel dir is $MMR_CHANNEL_DIR, else $XDG_RUNTIME_DIR/mmr, else /tmp/mmr-<uid>.\n"
           "Command ids are numbers or names (INITIALIZE_PROXY, VIDEO_FORMAT, ...).\n"
           "  --refuse ID[:STATUS]          answer ID with STATUS (default 1)\n"
           "  --refuse-subtype GUID[:STATUS] refuse VIDEO_FORMAT/AUDIO_FORMAT of that subtype\n"
           "                                (GUID in {...} form or a FOURCC such as WMV3)\n"
           "  --delay ID:MS                 answer ID after MS milliseconds\n"
           "  --never-answer ID             never answer ID\n"
           "  --drop-on ID                  close the channel when ID arrives\n"
           "  --transport N                 transport number in the INITIALIZE_PROXY reply\n"
           "  --open-url W,H,CAPS,DURATION  OPEN_URL reply (DURATION in 100-ns units)\n"
           "  --no-av-connect               never connect the AV socket\n"
           "  --no-end-of-stream            never send message 16 (end of stream played)\n"
           "  --end-of-stream-delay MS      send message 16 MS milliseconds after the end was\n"
           "                                played (default 0: at once)\n"
           "  --pause-stops-reading         read no AV packets between PAUSE and RUN, STOP\n"
           "                                or BEGINFLUSH, as a client whose buffer is full\n"
           "  --freeze-on ID                once ID arrives, read nothing more (channel or AV)\n"
           "  --av-allow A.B.C.D[/BITS]     also connect AV sockets there (default: loopback\n"
           "                                and this machine's addresses only)\n"
           "  --play-urls                   play each opened URL for DURATION of running time\n"
           "                                (RUN, PAUSE, STOP, SET_POSITIONS), then send\n"
           "                                message 16\n"
           "  --once                        exit after the last session is destroyed and\n"
           "                                the server has closed its channel\n"
           "  --log FILE                    log every record and AV header as JSON lines\n"
           "  --decode                      decode with libavcodec: accept only formats that\n"
           "                                decode, decode every sample, open OPEN_URL URLs\n"
           "                                (http) to answer with their size and duration\n"
           "  --save-frames DIR             write decoded frames to DIR, made if missing\n"
           "                                (PPM; with --decode PNG)\n"
           "  --save-every N                write only every N-th frame of a session\n"
           "  --no-frame-hash               with --decode, log decoded frames without a hash\n"
           "  --channel-dir DIR             listen in DIR instead of the session's directory\n"
           "  --channel-tcp 127.0.0.1:PORT  also listen for the channel on this loopback\n"
           "                                address (PORT 0: any free port, logged)\n"
           "  --help                        this text\n"
           "  --version                     the version\n"
           "Options that take a value also take it as --opt=value; -- ends the options.\n"
           "Exit codes: 0 done, 2 endpoint unusable, bad options or a server that speaks\n"
           "nonsense.\n";
}

// Expects the arguments without the program name, since it starts at index 0. --help and --version
// return at once, so whatever follows them goes unchecked.
ParseOutcome ParseOptions(const std::vector<std::string>& args, ClientConfig* config,
                          std::string* error, const ExtraOptions& extra) {
    auto fail = [&](const std::string& why) {
        *error = why;
        return ParseOutcome::kError;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        // Tested only where an option is due: in "--log --" the second argument is taken as the
        // path and does not get here.
        if (args[i] == "--") {
            // The end of the options: mmr-client takes no operands.
            if (i + 1 < args.size())
                return fail("unexpected argument '" + args[i + 1] + "' (see --help)");
            break;
        }
        // The hook sees the raw argument, before any "=value" is split off, and can take over a
        // name that the chain below also knows.
        if (extra) {
            const int used = extra(args, i, error);
            if (used < 0)
                return ParseOutcome::kError;
            if (used > 0) {
                // The loop's own ++i adds the last step: with used = 2 at i = 3, i becomes 4 here
                // and 5 on the next turn.
                i += static_cast<size_t>(used) - 1;
                continue;
            }
        }
        // --opt=value is --opt value.
        std::string flag = args[i];
        std::optional<std::string> inline_value;
        // rfind from position 0 tests for a leading "--". The split is at the first '=', so
        // "--log=a=b" gives the flag "--log" and the value "a=b".
        if (const size_t eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value = flag.substr(eq + 1);
            flag.resize(eq);
        }
        // Lets the check after the chain notice an option that was given an inline value but did
        // not ask for one.
        bool took_value = false;
        // Prefers the inline value, even an empty one; otherwise it takes the next argument
        // whatever it looks like and moves the loop's i past it. On false *out is untouched, so
        // messages that quote v show an empty text.
        auto value = [&](std::string* out) {
            took_value = true;
            if (inline_value) {
                *out = *inline_value;
                return true;
            }
            if (i + 1 >= args.size())
                return false;
            *out = args[++i];
            return true;
        };
        std::string v, a, b;
        if (flag == "--help" || flag == "-h") {
            return ParseOutcome::kHelp;
        } else if (flag == "--version") {
            return ParseOutcome::kVersion;
        } else if (flag == "--pause-stops-reading") {
            config->pause_stops_reading = true;
        } else if (flag == "--no-frame-hash") {
            config->hash_frames = false;
        } else if (flag == "--freeze-on") {
            int32_t id = 0;
            if (!value(&v) || !ParseCommandId(v, &id))
                return fail("--freeze-on: unknown command id '" + v + "'");
            config->freeze_on = id;
        } else if (flag == "--end-of-stream-delay") {
            int32_t ms = 0;
            if (!value(&v) || !ParseInt32(v, &ms) || ms < 0)
                return fail("--end-of-stream-delay: '" + v + "' is not a delay in milliseconds");
            config->end_of_stream_delay_ms = ms;
        } else if (flag == "--av-allow") {
            uint32_t base = 0;
            int bits = 0;
            // The parse serves only as a check: the text itself is stored, and base and bits are
            // dropped.
            if (!value(&v) || !ParseIpv4Range(v, &base, &bits))
                return fail("--av-allow needs A.B.C.D[/BITS], got '" + v + "'");
            config->av_addresses.allow.push_back(v);
        } else if (flag == "--once") {
            config->once = true;
        } else if (flag == "--play-urls") {
            config->play_urls = true;
        } else if (flag == "--decode") {
            config->decode = true;
        } else if (flag == "--no-av-connect") {
            config->av_connect = false;
        } else if (flag == "--no-end-of-stream") {
            config->end_of_stream = false;
        } else if (flag == "--log" || flag == "--channel-dir" || flag == "--save-frames") {
            // "--log=" yields an empty value and is refused here. The three options share this
            // check, and the conditional expression below picks the field to assign.
            if (!value(&v) || v.empty())
                return fail(flag + " needs a path");
            (flag == "--log"           ? config->log_path
             : flag == "--channel-dir" ? config->channel_dir
                                       : config->frames_dir) = v;
        } else if (flag == "--channel-tcp") {
            if (!value(&v) || !ValidLoopbackEndpoint(v))
                return fail("--channel-tcp needs 127.x.x.x:PORT (a loopback address), got '" + v +
                            "'");
            config->channel_tcp = v;
        } else if (flag == "--save-every") {
            int64_t n = 0;
            // The upper bound makes the cast to uint32_t lossless, and the lower bound keeps a
            // zero interval out of the config.
            if (!value(&v) || !ParseInt64(v, 1, std::numeric_limits<uint32_t>::max(), &n))
                return fail("--save-every needs a count of at least 1");
            config->save_every = static_cast<uint32_t>(n);
        } else if (flag == "--refuse") {
            int32_t id = 0, status = 0;
            if (!value(&v))
                return fail("--refuse needs ID[:STATUS]");
            // "14:5" gives id 14 and status 5; a bare "14" leaves b empty, which ParseStatus turns
            // into the default.
            SplitColon(v, &a, &b);
            if (!ParseCommandId(a, &id))
                return fail("--refuse: unknown command id '" + a + "'");
            if (!ParseStatus(b, &status))
                return fail("--refuse: status '" + b + "' is not a non-zero int32");
            // Only the refusal fields change, so --refuse and --delay for the same id combine on
            // one entry.
            config->commands[id].refuse = true;
            config->commands[id].status = status;
        } else if (flag == "--refuse-subtype") {
            SubtypeRule rule;
            GUID subtype{};
            if (!value(&v))
                return fail("--refuse-subtype needs GUID[:STATUS]");
            // GUID text has hyphens but no colons, so "WMV3:5" and a braced GUID with a status
            // both split cleanly at the colon.
            SplitColon(v, &a, &b);
            if (!ParseGuidText(a, &subtype))
                return fail("--refuse-subtype: '" + a + "' is neither a GUID nor a FOURCC");
            rule.subtype = GuidBytes(subtype);
            if (!ParseStatus(b, &rule.status))
                return fail("--refuse-subtype: status '" + b + "' is not a non-zero int32");
            // Added only after both parts have parsed, so a bad status leaves no half-filled rule.
            // Repeated subtypes are kept as separate rules in command-line order.
            config->subtypes.push_back(rule);
        } else if (flag == "--delay") {
            int32_t id = 0, ms = 0;
            if (!value(&v))
                return fail("--delay needs ID:MS");
            SplitColon(v, &a, &b);
            if (!ParseCommandId(a, &id))
                return fail("--delay: unknown command id '" + a + "'");
            // Without a colon b is empty and ParseInt32 refuses it, so the delay is mandatory,
            // unlike the status of --refuse. Zero is accepted.
            if (!ParseInt32(b, &ms) || ms < 0)
                return fail("--delay: '" + b + "' is not a delay in milliseconds");
            config->commands[id].delay_ms = ms;
        } else if (flag == "--never-answer" || flag == "--drop-on") {
            int32_t id = 0;
            if (!value(&v) || !ParseCommandId(v, &id))
                return fail(flag + ": unknown command id '" + v + "'");
            (flag == "--drop-on" ? config->commands[id].drop : config->commands[id].never_answer) =
                true;
        } else if (flag == "--transport") {
            // Parses straight into the config, which works because ParseInt32 leaves its target
            // alone on failure. Negative numbers are accepted.
            if (!value(&v) || !ParseInt32(v, &config->transport))
                return fail("--transport needs an int32");
        } else if (flag == "--open-url") {
            if (!value(&v))
                return fail("--open-url needs W,H,CAPS,DURATION");
            std::vector<std::string> p = SplitComma(v);
            int64_t w = 0, h = 0, caps = 0, dur = 0;
            // The count is tested first, so short-circuiting keeps p[1] to p[3] from being read
            // when fields are lacking. The bounds make the narrowing casts below lossless.
            // "640,480,0,10000000" means 640 by 480, no caps and a duration of one second.
            if (p.size() != 4 || !ParseInt64(p[0], 0, std::numeric_limits<int32_t>::max(), &w) ||
                !ParseInt64(p[1], 0, std::numeric_limits<int32_t>::max(), &h) ||
                !ParseInt64(p[2], 0, std::numeric_limits<uint32_t>::max(), &caps) ||
                !ParseInt64(p[3], 0, std::numeric_limits<int64_t>::max(), &dur))
                return fail("--open-url needs W,H,CAPS,DURATION (non-negative numbers), got '" + v +
                            "'");
            config->open_url = {static_cast<int32_t>(w), static_cast<int32_t>(h),
                                static_cast<uint32_t>(caps), dur};
        } else {
            // Plain operands end up here too, since only "--" itself is handled before the chain.
            return fail("unknown option '" + flag + "' (see --help)");
        }
        // Runs after the branch has applied its setting: "--once=1" sets once and then fails, so a
        // config that came with kError should not be used.
        if (inline_value && !took_value)
            return fail(flag + " takes no value");
    }
    return ParseOutcome::kRun;
}

}  // namespace mmr::client

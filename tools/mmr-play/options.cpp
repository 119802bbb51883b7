/*
 * Turns the command line into a PlayOptions in three stages. The arguments are first rewritten so
 * that an option and its value are separate entries and operands after `--` carry a marker byte;
 * that list is then walked once from left to right; last, the finished set is checked for options
 * that contradict each other. The first problem ends the parse with a message in `*error`, and
 * help or version ends it at once. The caller must pass a PlayOptions that still holds its
 * defaults, because values are written into it as they are found and an empty `input` means that
 * no operand has been seen.
 */
#include "tools/mmr-play/options.h"

#include "tools/mmr-play/codec_check.h"

#include <cerrno>
#include <cstdlib>

#include "tools/mmr-play/script.h"

namespace mmr::play {
namespace {

// Accepts a decimal number only when the whole text is used up: "12x" stops at the x and is
// refused. Empty text needs its own test, since strtol then leaves `end` at the terminator as if
// all had been read. The range is compared while the value is still a long, so the cast to int
// can't cut it, and `*out` is left alone on failure.
bool ParseInt(const std::string& text, int lo, int hi, int* out) {
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

// The std::string made from the video codec list is what lets + join it with the literals around
// it. The defaults are typed into the text by hand: the 8 for --sheet-frames has to change
// together with PlayOptions::sheet_frames.
std::string Usage() {
    return "usage: mmr-play [options] [FILE|URL]\n"
           "Plays FILE or URL through the host graph manager with the redirection renderer,\n"
           "to mmr-client started as a separate process in a private channel directory, and\n"
           "writes pictures of what the client decoded. Without FILE|URL it plays a built-in\n"
           "clip of moving picture and tone.\n"
           "  --out DIR           pictures and logs go to DIR (default ./mmr-play-out)\n"
           "  --no-client         start no client: the renderer steps aside, the clip plays\n"
           "                      locally\n"
           "  --compare-local     play redirected, then decoded locally; print the server CPU\n"
           "                      time of each and their ratio\n"
           "  --sheet-frames N    frames on the contact sheet (default 8)\n"
           "  --timeout S         give up after S seconds of playing (default: twice the\n"
           "                      clip's length plus 60)\n"
           "  --av-port N         AV port of the private registry (default 9427, next free)\n"
           "  --client PATH       the client program (default: the built mmr-client)\n"
           "  --client-arg ARG    pass ARG to the client (repeatable), e.g. its policies\n"
           "  --module PATH       the filter module to register (default: the built one)\n"
           "  --fast-client       the client only reads the AV packets (no decoding, JPEG\n"
           "                      frames included; no contact sheet): the server alone\n"
           "  --fast              the client decodes as fast as it can instead of presenting\n"
           "                      at the media clock (the play then takes machine time)\n"
           "  --window            the client shows the video in a window (needs DISPLAY)\n"
           "  --script STEPS      drive the graph while it plays, STEPS after Run (wall time):\n"
           "                      pause@T, run@T, stop@T, seek@T:POS, volume@T:LEVEL, e.g.\n"
           "                      pause@2s,run@3s,seek@1s:4s,volume@2.5s:-1000,stop@6s\n"
           "  --run-when FILE     build the graph, write ready in the output folder, and run\n"
           "                      it once FILE exists (lines several players up)\n"
           "  --channel-dir DIR   start no client: play through the one already listening\n"
           "                      on DIR/MMRVDX, print every command with its answer and\n"
           "                      time, the AV figures and message 16, and end with a\n"
           "                      verdict (exit 1 when the client broke the link's rules)\n"
           "  --keep              keep the private channel and registry directory (and\n"
           "                      print where it is)\n"
           "  --json FILE         also write summary.json to FILE; - prints it on standard\n"
           "                      output (the summary text then goes to standard error)\n"
           "  -q, --quiet         no progress line\n"
           "  -v, --verbose       also show the filters' debugger output as it comes, each\n"
           "                      text on a line of its own\n"
           "  --version           the version and the summary.json schema version\n"
           "Options take their value as --opt VALUE or --opt=VALUE; -- ends the options.\n"
           "Video codecs: " +
           std::string(kSupportedVideoCodecs) + ".\nAudio codecs: " + kSupportedAudioCodecs +
           ".\nA file with no stream of these is refused before anything plays (exit 2); a\n"
           "stream of another codec beside one of these is left out, with a note.\n"
           "Exit codes: 0 played (with --channel-dir: and the client behaved), 1 playback\n"
           "failed (or the client did not behave), 2 bad arguments or unreadable input.\n";
}

std::string Version() {
    return std::string("mmr-play ") + MMR_PLAY_VERSION + " (summary.json schema 1)\n";
}

namespace {

// --opt=value becomes --opt value; after --, every argument is an operand (kept behind a
// marker so that one starting with '-' is not taken for an option).
constexpr const char* kOperand = "\x01";
// Splits at the first '=' only, so "--script=pause@2s" becomes "--script" and "pause@2s", while
// "--client-arg=--x=1" keeps "--x=1" whole as the value. Arguments with a single dash are not
// split. The first `--` is dropped from the list; a later one is an operand like any other.
std::vector<std::string> Normalized(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    bool operands = false;
    for (const std::string& a : args) {
        if (operands) {
            out.push_back(kOperand + a);
        } else if (a == "--") {
            operands = true;
        } else if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
            out.push_back(a.substr(0, a.find('=')));
            out.push_back(a.substr(a.find('=') + 1));
        } else {
            out.push_back(a);
        }
    }
    return out;
}

}  // namespace

// Arguments are judged in order, so "--help --bogus" shows the help while "--bogus --help" is an
// error. After kError, `*o` may already hold the options that came before the bad one, so it
// should not be used.
ParseResult ParseArgs(const std::vector<std::string>& given, PlayOptions* o, std::string* error) {
    const std::vector<std::string> args = Normalized(given);
    for (size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        // Decided before the marker is taken off, because afterwards "-- --fast" would look the
        // same as the option --fast. With the marker it becomes an input file named "--fast".
        const bool operand = a.rfind(kOperand, 0) == 0;
        if (operand)
            a = a.substr(1);
        // Fetches the value of the current option and moves `i` onto it, so the loop's own
        // increment then steps past it. A value that came after `--` still has its marker, which
        // is removed here: "--out -- -x" gives the folder "-x".
        auto value = [&](std::string* out) {
            if (i + 1 >= args.size()) {
                *error = a + " needs a value";
                return false;
            }
            *out = args[++i];
            if (out->rfind(kOperand, 0) == 0)
                *out = out->substr(1);
            return true;
        };
        std::string v;
        bool option = true;
        if (operand) {
            option = false;  // an operand after --
        } else if (a == "-h" || a == "--help") {
            return ParseResult::kHelp;
        } else if (a == "--version") {
            return ParseResult::kVersion;
        } else if (a == "-q") {
            o->quiet = true;
        } else if (a == "-v" || a == "--verbose") {
            o->verbose = true;
        } else if (a == "--json") {
            if (!value(&v))
                return ParseResult::kError;
            // "--json=" reaches this point with an empty value. An empty json_path is the default
            // for an option that was not given, so letting it through would drop the request
            // silently.
            if (v.empty()) {
                *error = "--json needs a file name, or - for standard output";
                return ParseResult::kError;
            }
            o->json_path = v;
        } else if (a == "--no-client") {
            o->no_client = true;
        } else if (a == "--compare-local") {
            o->compare_local = true;
        } else if (a == "--quiet") {
            o->quiet = true;
        } else if (a == "--fast-client") {
            o->fast_client = true;
        } else if (a == "--fast") {
            o->fast = true;
        } else if (a == "--window") {
            o->window = true;
        } else if (a == "--script") {
            if (!value(&o->script))
                return ParseResult::kError;
            // The steps are parsed only to report a bad script before anything is played; the
            // result is thrown away and the text itself stays in `o->script`.
            std::vector<ScriptStep> steps;
            if (!ParseScript(o->script, &steps, error))
                return ParseResult::kError;
        } else if (a == "--keep") {
            o->keep_session_dir = true;
        } else if (a == "--out" || a == "--client" || a == "--module" || a == "--client-arg" ||
                   a == "--run-when" || a == "--channel-dir") {
            if (!value(&v))
                return ParseResult::kError;
            // An empty string can be a real argument for the client, so --client-arg alone may
            // have one. For the others, empty is the field's "not given" state or no usable path.
            if (v.empty() && a != "--client-arg") {
                *error = a + " needs a path";
                return ParseResult::kError;
            }
            if (a == "--out")
                o->out_dir = v;
            else if (a == "--client")
                o->client_program = v;
            else if (a == "--module")
                o->module_path = v;
            else if (a == "--run-when")
                o->run_when = v;
            else if (a == "--channel-dir")
                o->channel_dir = v;
            else
                o->client_args.push_back(v);
        } else if (a == "--av-port" || a == "--sheet-frames" || a == "--timeout") {
            if (!value(&v))
                return ParseResult::kError;
            int n = 0;
            const bool port = a == "--av-port";
            // The lower bound of 1 keeps 0 free as the "not given" value of av_port and timeout_s;
            // an explicit "--timeout 0" is therefore refused. The upper bound is the highest TCP
            // or UDP port for --av-port and 100000 for the other two.
            if (!ParseInt(v, 1, port ? 65535 : 100000, &n)) {
                *error = a + ": '" + v + "' is not a number in range";
                return ParseResult::kError;
            }
            (port ? o->av_port : a == "--timeout" ? o->timeout_s : o->sheet_frames) = n;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            *error = "unknown option " + a;
            return ParseResult::kError;
        } else {
            // A lone "-" and an empty string also arrive here and count as operands, not as
            // unknown options.
            option = false;
        }
        if (option)
            continue;
        if (o->input.empty()) {
            // An empty name has to be refused: stored, it would look like no input at all, which
            // selects the built-in clip and would let a second operand in.
            if (a.empty()) {
                *error = "the input is an empty name";
                return ParseResult::kError;
            }
            o->input = a;
        } else {
            *error = "one FILE or URL only (got '" + o->input + "' and '" + a + "')";
            return ParseResult::kError;
        }
    }
    // Combinations are checked after the loop so that the order of the options on the command line
    // makes no difference.
    if (o->fast_client && (o->fast || o->window)) {
        *error = "--fast-client only reads: --fast and --window do not apply";
        return ParseResult::kError;
    }
    if (o->no_client && o->compare_local) {
        *error = "--no-client and --compare-local do not go together";
        return ParseResult::kError;
    }
    // For the two client settings, non-empty means given. --fast, --window and the options about
    // the play itself are still accepted here.
    if (!o->channel_dir.empty() && (o->no_client || o->compare_local || o->fast_client ||
                                    !o->client_program.empty() || !o->client_args.empty())) {
        *error =
            "--channel-dir plays through a client already running: --no-client, "
            "--compare-local, --fast-client, --client and --client-arg do not apply";
        return ParseResult::kError;
    }
    return ParseResult::kRun;
}

}  // namespace mmr::play

/*
 * Recognises one presentation option per call and writes it into the caller's config; the caller
 * moves on by the returned count. An inline value is split off first, so both spellings go through
 * the same checks, and a field is written only after its value has passed them.
 */
#include "client/present/present_config.h"

#include <cstdlib>

namespace mmr::client::present {

int ParsePresentOption(const std::vector<std::string>& args, size_t i, PresentConfig* c,
                       std::string* error) {
    std::string flag = args[i], value;
    bool inline_value = false;
    // Only arguments that begin with two dashes are split, at the first equals sign:
    // --jitter-ms=200 becomes the flag --jitter-ms and the value 200.
    if (const size_t eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
        value = flag.substr(eq + 1);
        flag.resize(eq);
        inline_value = true;
    }
    // Fails only when the flag is the last argument and has no inline value; value and the count
    // are then left as they were.
    auto take = [&](int* used) {
        if (inline_value) {
            *used = 1;
            return true;
        }
        if (i + 1 >= args.size())
            return false;
        value = args[i + 1];
        *used = 2;
        return true;
    };
    int used = 1;
    if (flag == "--present" || flag == "--window" || flag == "--audio") {
        if (inline_value) {
            *error = flag + " takes no value";
            return -1;
        }
        c->enabled = true;
        // Or-ed in, so that a later --audio does not undo an earlier --window.
        c->window |= flag == "--window";
        c->audio |= flag == "--audio";
        return 1;
    }
    if (flag == "--jitter-ms") {
        char* end = nullptr;
        const long v = take(&used) ? std::strtol(value.c_str(), &end, 10) : 0;
        // end is still null when there was no value, so that test must come before the
        // dereference. Trailing text is refused: 200ms leaves end on the m.
        if (end == nullptr || *end != '\0' || value.empty() || v < 20 || v > 60000) {
            *error = "--jitter-ms needs the media to hold in milliseconds, 20 to 60000";
            return -1;
        }
        c->jitter_ms = static_cast<int32_t>(v);
        return used;
    }
    if (flag == "--end-of-stream") {
        if (!take(&used) || (value != "presented" && value != "immediate")) {
            *error = "--end-of-stream needs presented or immediate";
            return -1;
        }
        c->end_mode =
            value == "presented" ? EndOfStreamMode::kPresented : EndOfStreamMode::kImmediate;
        return used;
    }
    return 0;
}

std::string PresentUsage() {
    return "Presentation (implies --decode):\n"
           "  --present             play at the media clock: frames at their time, late ones\n"
           "                        dropped, message 16 once the end has been presented\n"
           "  --window              ... and show the video in a window that follows\n"
           "                        VIDEO_WINDOW (SDL; DISPLAY must name an X server)\n"
           "  --audio               ... and play the sound through SDL (SDL_AUDIODRIVER=disk\n"
           "                        writes it to SDL_DISKAUDIOFILE at the real rate)\n"
           "  --jitter-ms N         media held before the client stops reading (500)\n"
           "  --end-of-stream presented|immediate\n"
           "                        answer END_OF_STREAM once presented (default) or at once\n";
}

}  // namespace mmr::client::present

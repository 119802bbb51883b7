/*
 * Turns a comma-separated list of timed actions into steps in time order, carries them out on a
 * playing graph as their times come, and reports what the calls cost. ParseScript fills and sorts
 * the list that a ScriptRunner is built from. Tick is then to be called again and again with the
 * seconds since Run; it moves next_ through the steps and appends one result for each step done.
 * The two summaries read those results afterwards. A stop ends the script, whatever is still
 * listed behind it.
 */
#include "tools/mmr-play/script.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tools/mmr-play/presentation_figures.h"

namespace mmr::play {
namespace {

// "2s", "2.5s", "1500ms" or a bare number of seconds.
bool ParseSeconds(const std::string& text, double* out) {
    if (text.empty())
        return false;
    double scale = 1;
    std::string number = text;
    // The ms ending is tried before the single s, because 1500ms ends in s too and would leave
    // 1500m. Here it becomes 1500 * 0.001 = 1.5. A bare "ms" is too short for this branch, loses
    // its s below and fails as "m".
    if (number.size() > 2 && number.compare(number.size() - 2, 2, "ms") == 0) {
        scale = 0.001;
        number.resize(number.size() - 2);
    } else if (number.back() == 's') {
        number.pop_back();
    }
    char* end = nullptr;
    const double v = std::strtod(number.c_str(), &end);
    // A lone "s" leaves an empty number, and trailing characters leave end short of the
    // terminator. strtod also reads "inf" and "nan", which isfinite turns away. The upper limit
    // applies to the number as written, before the scale.
    if (number.empty() || end == nullptr || *end != '\0' || !std::isfinite(v) || v < 0 || v > 86400)
        return false;
    *out = v * scale;
    return true;
}

}  // namespace

const char* ScriptKindName(ScriptStep::Kind kind) {
    switch (kind) {
        case ScriptStep::Kind::kPause:
            return "pause";
        case ScriptStep::Kind::kRun:
            return "run";
        case ScriptStep::Kind::kSeek:
            return "seek";
        case ScriptStep::Kind::kVolume:
            return "volume";
        case ScriptStep::Kind::kStop:
            return "stop";
    }
    return "?";
}

// After a failure steps may hold the items accepted before the bad one, still unsorted, so the
// list is of use only when the result is true.
bool ParseScript(const std::string& text, std::vector<ScriptStep>* steps, std::string* error) {
    steps->clear();
    size_t start = 0;
    // The <= lets an empty item be looked at: an empty text, or what follows the comma in
    // "pause@2s,", is refused for having no @.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos)
            comma = text.size();
        const std::string item = text.substr(start, comma - start);
        start = comma + 1;
        auto bad = [&](const std::string& why) {
            *error = "--script: \"" + item + "\": " + why;
            return false;
        };
        const size_t at = item.find('@');
        if (at == std::string::npos)
            return bad("expected ACTION@TIME (pause, run, stop, seek@T:POS, volume@T:LEVEL)");
        ScriptStep s;
        s.text = item;
        const std::string name = item.substr(0, at);
        std::string when = item.substr(at + 1), arg;
        const size_t colon = when.find(':');
        // For "seek@1s:4s", when starts as "1s:4s"; arg has to take "4s" before the resize cuts
        // when down to "1s".
        if (colon != std::string::npos) {
            arg = when.substr(colon + 1);
            when.resize(colon);
        }
        if (name == "pause")
            s.kind = ScriptStep::Kind::kPause;
        else if (name == "run")
            s.kind = ScriptStep::Kind::kRun;
        else if (name == "stop")
            s.kind = ScriptStep::Kind::kStop;
        else if (name == "seek")
            s.kind = ScriptStep::Kind::kSeek;
        else if (name == "volume")
            s.kind = ScriptStep::Kind::kVolume;
        else
            return bad("unknown action \"" + name + "\"");
        if (!ParseSeconds(when, &s.at_s))
            return bad("\"" + when + "\" is not a time (2s, 2.5s, 1500ms)");
        const bool wants_arg =
            s.kind == ScriptStep::Kind::kSeek || s.kind == ScriptStep::Kind::kVolume;
        if (wants_arg && arg.empty())
            return bad("needs :VALUE");
        // Tests the colon and not arg, so that "pause@2s:" with nothing behind the colon is
        // refused as well.
        if (!wants_arg && colon != std::string::npos)
            return bad("takes no value");
        if (s.kind == ScriptStep::Kind::kSeek && !ParseSeconds(arg, &s.arg))
            return bad("\"" + arg + "\" is not a position");
        if (s.kind == ScriptStep::Kind::kVolume) {
            char* end = nullptr;
            // strtol clamps an overflowing number to the ends of long, which lie outside the range
            // tested below, so that is refused too.
            const long v = std::strtol(arg.c_str(), &end, 10);
            if (end == nullptr || *end != '\0' || v < -10000 || v > 0)
                return bad("volume is -10000 (silence) to 0 (full)");
            s.arg = static_cast<double>(v);
        }
        steps->push_back(std::move(s));
        if (comma == text.size())
            break;
    }
    // Tick looks only at the front step, so time order is required: "run@3s,pause@2s" is done
    // pause first.
    std::stable_sort(steps->begin(), steps->end(),
                     [](const ScriptStep& a, const ScriptStep& b) { return a.at_s < b.at_s; });
    return true;
}

void ScriptRunner::Tick(double elapsed_s, IMediaControl* control, IMediaSeeking* seeking,
                        IBasicAudio* audio) {
    // One call can do several steps: with steps at 2 s and 3 s and elapsed_s at 3.2, both are done
    // in order and both get done_at_s 3.2. After a stop next_ stays on the following step, so
    // NextAt still reports it.
    while (next_ < steps_.size() && steps_[next_].at_s <= elapsed_s && !stopped_) {
        // next_ moves on before the call is made, so a step whose call fails is not tried again;
        // its HRESULT is kept in the result.
        const ScriptStep& s = steps_[next_++];
        ScriptResult r;
        r.step = s;
        r.done_at_s = elapsed_s;
        const auto t0 = std::chrono::steady_clock::now();
        switch (s.kind) {
            case ScriptStep::Kind::kPause:
                r.hr = control->Pause();
                break;
            case ScriptStep::Kind::kRun:
                r.hr = control->Run();
                break;
            case ScriptStep::Kind::kStop:
                r.hr = control->Stop();
                stopped_ = true;
                break;
            case ScriptStep::Kind::kSeek: {
                // DirectShow's default time format counts 100 ns units, so 4 s becomes 40000000.
                // Rounding keeps a fraction that a double cannot hold exactly from landing one
                // unit low.
                LONGLONG pos = static_cast<LONGLONG>(std::llround(s.arg * 1e7));
                r.hr = seeking != nullptr
                           ? seeking->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr,
                                                   AM_SEEKING_NoPositioning)
                           : E_NOINTERFACE;
                break;
            }
            case ScriptStep::Kind::kVolume:
                r.hr =
                    audio != nullptr ? audio->put_Volume(static_cast<LONG>(s.arg)) : E_NOINTERFACE;
                break;
        }
        r.call_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
        results_.push_back(std::move(r));
    }
}

std::string ScriptSummaryText(const ScriptRunner& script, const PresentationTally& presented) {
    // No results and no next step together mean an empty script. Steps that never came due still
    // get the heading and the line about the early end.
    if (script.results().empty() && script.NextAt() < 0)
        return "";
    std::string s = "script:\n";
    char buf[256];
    for (const ScriptResult& r : script.results()) {
        std::snprintf(buf, sizeof buf,
                      "  %-18s done at %6.2f s: the graph's call took %.1f ms (0x%08x)\n",
                      r.step.text.c_str(), r.done_at_s, r.call_ms, static_cast<unsigned>(r.hr));
        s += buf;
    }
    if (script.NextAt() >= 0)
        s += "  (the play ended before the remaining steps)\n";
    // A figure missing from the closing map is printed as -1.0, which no real latency can be
    // mistaken for.
    auto n = [&](const char* key) {
        auto it = presented.closing.find(key);
        return it == presented.closing.end() ? -1.0 : it->second;
    };
    if (presented.figures) {
        std::snprintf(buf, sizeof buf,
                      "  client: start %.1f ms, seek %.1f ms, stop %.1f ms (largest; RUN to "
                      "first frame, BEGINFLUSH to first new frame, STOP to silence)\n",
                      n("start_latency_max_ms"), n("seek_latency_max_ms"),
                      n("stop_latency_max_ms"));
        s += buf;
    }
    return s;
}

std::string ScriptSummaryJson(const ScriptRunner& script) {
    if (script.results().empty())
        return "";
    std::string s = "[";
    char buf[256];
    for (const ScriptResult& r : script.results()) {
        // s holds only the bracket before the first object, hence the size test for the comma. The
        // HRESULT goes out as unsigned decimal: E_NOINTERFACE, 0x80004002, reads 2147500034.
        std::snprintf(buf, sizeof buf,
                      "%s{\"step\":\"%s\",\"action\":\"%s\",\"at_s\":%.3f,\"done_at_s\":%.3f,"
                      "\"call_ms\":%.3f,\"hr\":%u}",
                      s.size() > 1 ? "," : "", r.step.text.c_str(), ScriptKindName(r.step.kind),
                      r.step.at_s, r.done_at_s, r.call_ms, static_cast<unsigned>(r.hr));
        s += buf;
    }
    return s + "]";
}

}  // namespace mmr::play

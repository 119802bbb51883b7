// The scripted player: a list of control steps ("pause@2s,run@3s,seek@1s:4s,
// volume@2.5s:-1000,stop@6s") done on the graph at their time after Run, each with what it
// cost the graph's caller. Times count wall time from Run, so that a pause has a length.
#pragma once

#include <string>
#include <vector>

#include "platform/dshow/dshow_interfaces.h"

namespace mmr::play {

struct ScriptStep {
    enum class Kind { kPause, kRun, kSeek, kVolume, kStop };
    Kind kind = Kind::kPause;
    double at_s = 0;   // seconds after Run
    double arg = 0;    // seek: the position in seconds; volume: hundredths of a dB
    std::string text;  // as written
};

// Steps in time order (ties keep their written order); false with the cause.
bool ParseScript(const std::string& text, std::vector<ScriptStep>* steps, std::string* error);

// What one step did.
struct ScriptResult {
    ScriptStep step;
    double done_at_s = 0;  // when it was made, after Run
    double call_ms = 0;    // how long the graph's call took
    HRESULT hr = S_OK;
};

class ScriptRunner {
public:
    explicit ScriptRunner(std::vector<ScriptStep> steps) : steps_(std::move(steps)) {}
    // Does the steps that are due at `elapsed_s` after Run. `audio` may be null.
    void Tick(double elapsed_s, IMediaControl* control, IMediaSeeking* seeking, IBasicAudio* audio);
    // A stop step has been done: no EC_COMPLETE is to come.
    bool Stopped() const { return stopped_; }
    bool Empty() const { return steps_.empty(); }
    bool HasStop() const {
        for (const ScriptStep& s : steps_)
            if (s.kind == ScriptStep::Kind::kStop)
                return true;
        return false;
    }
    // The time of the next step still to do, or a negative number.
    double NextAt() const { return next_ < steps_.size() ? steps_[next_].at_s : -1; }
    const std::vector<ScriptResult>& results() const { return results_; }

private:
    std::vector<ScriptStep> steps_;
    size_t next_ = 0;
    bool stopped_ = false;
    std::vector<ScriptResult> results_;
};

const char* ScriptKindName(ScriptStep::Kind kind);

struct PresentationTally;
// What each step did and what the client's presentation said it cost (empty without
// steps); the JSON form is an array.
std::string ScriptSummaryText(const ScriptRunner& script, const PresentationTally& presented);
std::string ScriptSummaryJson(const ScriptRunner& script);

}  // namespace mmr::play

// The presentation as the client core's media sink: one Presenter per session of the
// channel, made on the session's first media or command and retired when the session is
// destroyed or replaced; decoded pictures and sound are handed over in the form it plays.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "client/media_sink.h"
#include "client/present/present_config.h"
#include "client/present/presenter.h"

namespace mmr::client::present {

// Where the channels' presentations leave their figures when they end, for the program's
// summary.
class FiguresCollector {
public:
    void Add(int32_t session, const PresentationFigures& figures);
    std::vector<std::pair<int32_t, PresentationFigures>> Take();

private:
    std::mutex mu_;
    std::vector<std::pair<int32_t, PresentationFigures>> figures_;  // guarded by mu_
};

struct PresentationSinkOptions {
    PresentOptions present;  // for each session's presenter
    int channel = 0;
    std::shared_ptr<FiguresCollector> collector;  // null: none
    // The renderer's JPEG frames carry YUY2's studio range; JPEG pictures are taken to
    // carry it (no other source of JPEG pictures reaches this client).
    bool jpeg_studio_range = true;
};

class PresentationSink final : public MediaSink {
public:
    explicit PresentationSink(PresentationSinkOptions options);
    ~PresentationSink() override;  // ends and joins every presenter; logs their figures

    void OnVideo(const VideoFrame& frame) override;
    void OnAudio(const AudioBlock& block) override;
    void OnEndFlush(int32_t session, bool video) override;
    void OnEnd(int32_t session, EndPresented presented) override;
    void OnClosed(int32_t session) override;
    void OnControl(const SessionControl& control) override;

    // Every session's figures so far (retired ones included), by session id.
    std::vector<std::pair<int32_t, PresentationFigures>> Figures() const;

private:
    std::shared_ptr<Presenter> Get(int32_t session);
    // Under mu_: the presenter stops taking media at once; it is joined later, off the
    // channel's reader thread's path.
    void RetireLocked(int32_t session);
    void LogFigures(int32_t session, const PresentationFigures& figures) const;

    const PresentationSinkOptions options_;
    mutable std::mutex mu_;
    std::map<int32_t, std::shared_ptr<Presenter>> live_;                   // guarded by mu_
    std::vector<std::pair<int32_t, std::shared_ptr<Presenter>>> retired_;  // guarded by mu_
    std::map<int32_t, Ticks> last_pts_;  // guarded by mu_: per session, for untimed pictures
};

// The presentation factory of a client core's configuration (CoreConfig::presentation).
// `log` writes one line of the client's log; `notice` one for the operator.
std::function<std::unique_ptr<MediaSink>(int channel)> PresentationFactory(
    const PresentConfig& config, std::function<void(const JsonLine&)> log,
    std::function<void(const std::string&)> notice, std::shared_ptr<FiguresCollector> collector);

// The figures as the lines mmr-client prints at its end.
std::string FiguresText(int32_t session, const PresentationFigures& figures);

// Interleaved 16-bit PCM of a decoded block of sound, whatever the decoder's sample format;
// false for a format without a conversion.
bool ToPcm16(const AVFrame& frame, int32_t channels, std::vector<int16_t>* out);

}  // namespace mmr::client::present

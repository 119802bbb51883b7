/*
 * Converts decoded pictures and sound into the presenters' input, routes session commands and
 * gathers figures. Media and most commands reach a presenter through Get; a start or destroy
 * command moves it from live_ to retired_, where it waits for the destructor to close it. mu_
 * guards both containers and the last picture times, and is released before media is handed on,
 * because a push into a full buffer may wait. Figures go to the log and the optional collector
 * once a presenter has closed.
 */
#include "client/present/presentation_sink.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace mmr::client::present {
namespace {

struct FrameFree {
    // av_frame_free takes the address of a mutable pointer and nulls it, so a local copy without
    // the const is passed.
    void operator()(const AVFrame* f) const {
        AVFrame* g = const_cast<AVFrame*>(f);
        av_frame_free(&g);
    }
};

int16_t FromFloat(double v) {
    // Clamping first keeps out-of-range samples from wrapping: 1.5 becomes 32767 and -1.0 becomes
    // -32767.
    return static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767.0));
}

bool IsJpegFormat(int format) {
    return format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P ||
           format == AV_PIX_FMT_YUVJ444P || format == AV_PIX_FMT_YUVJ440P ||
           format == AV_PIX_FMT_YUVJ411P;
}

}  // namespace

// Walks one channel at a time and writes interleaved output. On failure *out may already be
// resized or partly filled, so a caller must drop it when the result is false.
bool ToPcm16(const AVFrame& f, int32_t channels, std::vector<int16_t>* out) {
    const auto fmt = static_cast<AVSampleFormat>(f.format);
    const int n = f.nb_samples;
    if (channels <= 0 || n < 0)
        return false;
    out->resize(static_cast<size_t>(n) * channels);
    const bool planar = av_sample_fmt_is_planar(fmt) != 0;
    for (int c = 0; c < channels; ++c) {
        // Planar formats keep one plane per channel; packed ones keep all channels in plane 0.
        const uint8_t* base = planar ? f.extended_data[c] : f.extended_data[0];
        if (base == nullptr)
            return false;
        for (int i = 0; i < n; ++i) {
            // In packed stereo, sample 3 of channel 1 is at index 3 * 2 + 1 = 7; in a planar
            // format it is at index 3 of plane 1.
            const size_t k = planar ? i : static_cast<size_t>(i) * channels + c;
            int16_t v = 0;
            switch (av_get_packed_sample_fmt(fmt)) {
                case AV_SAMPLE_FMT_U8:
                    // Unsigned 8-bit sound is centred on 128: 0 becomes -32768, 128 becomes 0 and
                    // 255 becomes 32512.
                    v = static_cast<int16_t>((base[k] - 128) << 8);
                    break;
                case AV_SAMPLE_FMT_S16:
                    v = reinterpret_cast<const int16_t*>(base)[k];
                    break;
                case AV_SAMPLE_FMT_S32:
                    // Keeps the upper 16 bits, so 0x12345678 becomes 0x1234.
                    v = static_cast<int16_t>(reinterpret_cast<const int32_t*>(base)[k] >> 16);
                    break;
                case AV_SAMPLE_FMT_FLT:
                    v = FromFloat(reinterpret_cast<const float*>(base)[k]);
                    break;
                case AV_SAMPLE_FMT_DBL:
                    v = FromFloat(reinterpret_cast<const double*>(base)[k]);
                    break;
                default:
                    return false;
            }
            (*out)[static_cast<size_t>(i) * channels + c] = v;
        }
    }
    return true;
}

PresentationSink::PresentationSink(PresentationSinkOptions options)
    : options_(std::move(options)) {}

// Both containers are emptied under mu_, but closing happens outside it since Close joins a
// thread. Figures are read after Close, when the presentation thread can no longer change them.
PresentationSink::~PresentationSink() {
    std::map<int32_t, std::shared_ptr<Presenter>> live;
    std::vector<std::pair<int32_t, std::shared_ptr<Presenter>>> retired;
    {
        std::lock_guard<std::mutex> lock(mu_);
        live.swap(live_);
        retired.swap(retired_);
    }
    for (auto& [session, p] : live)
        retired.emplace_back(session, std::move(p));
    for (auto& [session, p] : retired) {
        p->Close();
        const PresentationFigures figures = p->Figures();
        LogFigures(session, figures);
        if (options_.collector)
            options_.collector->Add(session, figures);
    }
}

void PresentationSink::LogFigures(int32_t session, const PresentationFigures& figures) const {
    if (!options_.present.log)
        return;
    JsonLine line;
    // This goes to the unwrapped log, not the one Get builds, so the channel has to be added here.
    line.Str("rec", "presentation").Int("chan", options_.channel).Int("session", session);
    figures.AddTo(&line);
    options_.present.log(line);
}

// Finds or makes the presenter in one locked step, so two threads asking for a new session get the
// same one. The returned shared_ptr keeps it alive for the caller even if the session is retired
// meanwhile.
std::shared_ptr<Presenter> PresentationSink::Get(int32_t session) {
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Presenter>& p = live_[session];
    if (!p) {
        PresentOptions o = options_.present;
        if (o.log) {
            const int channel = options_.channel;
            auto log = o.log;
            o.log = [log, channel](const JsonLine& line) {
                // The presenter names the session; the channel is the sink's.
                log(JsonLine(line).Int("chan", channel));
            };
        }
        p = std::make_shared<Presenter>(session, std::move(o));
    }
    return p;
}

// Shutdown frees a push that is waiting on the buffer without joining the thread. Dropping the
// live entry lets the next Get for the same id build a fresh presenter, and dropping the last time
// restarts its untimed pictures from zero.
void PresentationSink::RetireLocked(int32_t session) {
    auto it = live_.find(session);
    if (it == live_.end())
        return;
    it->second->Shutdown();
    retired_.emplace_back(session, std::move(it->second));
    live_.erase(it);
    last_pts_.erase(session);
}

void PresentationSink::OnVideo(const VideoFrame& frame) {
    if (frame.frame == nullptr)
        return;
    QueuedFrame q;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // A new session's entry starts at 0, so an untimed first picture gets
        // kDefaultFrameDuration. Timed pictures update the entry too, and later untimed ones count
        // on from them.
        Ticks& last = last_pts_[frame.session];
        // An untimed picture follows the one before it.
        q.pts = frame.timed ? frame.pts : last + kDefaultFrameDuration;
        last = q.pts;
    }
    q.width = frame.width;
    q.height = frame.height;
    q.studio_range = options_.jpeg_studio_range && IsJpegFormat(frame.frame->format);
    // The clone holds its own reference to the picture data, so the frame can stay queued after
    // the caller lets go of its own.
    q.picture = std::shared_ptr<const AVFrame>(av_frame_clone(frame.frame), FrameFree());
    if (!q.picture)
        return;
    // Get takes mu_ itself, so the block above must have released it.
    Get(frame.session)->OnVideo(std::move(q));
}

void PresentationSink::OnAudio(const AudioBlock& block) {
    // Sound without a time is dropped, unlike an untimed picture, which gets a time derived from
    // the one before.
    if (block.frame == nullptr || !block.timed)
        return;
    PcmBlock pcm;
    pcm.pts = block.pts;
    pcm.rate = block.sample_rate;
    pcm.channels = block.channels;
    if (!ToPcm16(*block.frame, block.channels, &pcm.samples))
        return;
    Get(block.session)->OnAudio(std::move(pcm));
}

void PresentationSink::OnEndFlush(int32_t session, bool video) {
    Get(session)->OnEndFlush(video);
}

void PresentationSink::OnEnd(int32_t session, EndPresented presented) {
    Get(session)->OnEnd(std::move(presented));
}

void PresentationSink::OnClosed(int32_t session) {
    (void)session;
}

void PresentationSink::OnControl(const SessionControl& c) {
    using Kind = SessionControl::Kind;
    // A start also retires, so a reused session id does not inherit the old presenter's state.
    if (c.kind == Kind::kStart || c.kind == Kind::kDestroy) {
        std::lock_guard<std::mutex> lock(mu_);
        RetireLocked(c.session);
        return;
    }
    // Returns before Get, so these commands do not create a presenter.
    if (c.kind == Kind::kColorKey || c.kind == Kind::kBalance)
        return;
    std::shared_ptr<Presenter> p = Get(c.session);
    switch (c.kind) {
        case Kind::kRun:
            p->Run();
            break;
        case Kind::kPause:
            p->Pause();
            break;
        case Kind::kStop:
            p->Stop();
            break;
        case Kind::kBeginFlush:
            p->BeginFlush();
            break;
        case Kind::kVolume:
            p->SetVolume(static_cast<int32_t>(c.value));
            break;
        case Kind::kWindow:
            p->SetWindow(WindowRect{c.rect[0], c.rect[1], c.rect[2], c.rect[3]});
            break;
        case Kind::kFormat:
            p->Expect(c.value != 0);
            break;
        default:
            break;
    }
}

// Copies the pointers under mu_ and reads the figures after releasing it. Retired presenters come
// first, and a reused session id appears once for each presenter it had.
std::vector<std::pair<int32_t, PresentationFigures>> PresentationSink::Figures() const {
    std::vector<std::pair<int32_t, std::shared_ptr<Presenter>>> all;
    {
        std::lock_guard<std::mutex> lock(mu_);
        all = retired_;
        for (const auto& [session, p] : live_)
            all.emplace_back(session, p);
    }
    std::vector<std::pair<int32_t, PresentationFigures>> out;
    for (const auto& [session, p] : all)
        out.emplace_back(session, p->Figures());
    return out;
}

void FiguresCollector::Add(int32_t session, const PresentationFigures& figures) {
    std::lock_guard<std::mutex> lock(mu_);
    figures_.emplace_back(session, figures);
}

std::vector<std::pair<int32_t, PresentationFigures>> FiguresCollector::Take() {
    std::lock_guard<std::mutex> lock(mu_);
    // Moving out leaves the vector empty, so a second call returns just what was added since.
    return std::move(figures_);
}

std::function<std::unique_ptr<MediaSink>(int channel)> PresentationFactory(
    const PresentConfig& config, std::function<void(const JsonLine&)> log,
    std::function<void(const std::string&)> notice, std::shared_ptr<FiguresCollector> collector) {
    // Captures by value, so the factory can outlive the arguments it was made from.
    return [config, log, notice, collector](int channel) -> std::unique_ptr<MediaSink> {
        PresentationSinkOptions o;
        o.channel = channel;
        o.collector = collector;
        o.present.window = config.window;
        o.present.audio_device = config.audio;
        // A jitter_ms of 200 becomes 200 * 10,000 = 2,000,000 ticks.
        o.present.jitter_capacity = static_cast<Ticks>(config.jitter_ms) * kTicksPerMs;
        o.present.end_mode = config.end_mode;
        o.present.log = log;
        o.present.notice = notice;
        return std::make_unique<PresentationSink>(std::move(o));
    };
}

std::string FiguresText(int32_t session, const PresentationFigures& f) {
    const OffsetSummary o = f.Offsets();
    // Dividing as double keeps the fraction: 12,345 ticks print as 1.2.
    auto ms = [](Ticks t) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(t) / kTicksPerMs);
        return std::string(buf);
    };
    auto largest = [&](const std::vector<Ticks>& v) {
        // An empty list has no largest element to dereference, so it prints a dash.
        return v.empty() ? std::string("-") : ms(*std::max_element(v.begin(), v.end())) + " ms";
    };
    return "presentation of session " + std::to_string(session) + ": " +
           std::to_string(f.frames_presented) + " frames shown, " + std::to_string(f.frames_late) +
           " late, " + std::to_string(f.frames_dropped) + " dropped, " +
           std::to_string(f.underruns) + " underruns; A/V offset p50 " + ms(o.p50) + " ms, p95 " +
           ms(o.p95) + " ms, " + ms(o.min) + " to " + ms(o.max) + " ms; start " +
           largest(f.start_latency) + ", seek " + largest(f.seek_latency) + ", stop " +
           largest(f.stop_latency) + "\n";
}

}  // namespace mmr::client::present

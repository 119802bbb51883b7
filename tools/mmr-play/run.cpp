/*
 * Runs one play from options to exit code. RunPlay checks the input, removes old results, sets up
 * the session folder and hands over to PlayOnce, which starts the client, waits for Play to return
 * and lets the client finish reading. Then the client's log, followed by two separate readers,
 * feeds the contact sheet, the timelines and the summaries. Pictures that fail become notes and do
 * not change the exit code, and a failed play still gets its summary first. With compare_local the
 * clip is played again without a client, to compare CPU time.
 */
#include "tools/mmr-play/run.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/trace.h"
#include "tools/mmr-play/builtin_clip.h"
#include "tools/mmr-play/channel_play.h"
#include "tools/mmr-play/client_log.h"
#include "tools/mmr-play/codec_check.h"
#include "tools/mmr-play/client_process.h"
#include "tools/mmr-play/input_check.h"
#include "tools/mmr-play/interrupt.h"
#include "tools/mmr-play/local_frames.h"
#include "tools/mmr-play/pictures.h"
#include "tools/mmr-play/player.h"
#include "tools/mmr-play/report.h"
#include "tools/mmr-play/output_dir.h"
#include "tools/mmr-play/summary_json.h"
#include "tools/mmr-play/presentation_figures.h"
#include "tools/mmr-play/script.h"
#include "tools/mmr-play/session_dir.h"
#include "tools/mmr-play/studio_range.h"

namespace mmr::play {
namespace {

// Counts each colour as 0xRRGGBB and returns the most frequent: red 255, green 128, blue 0 is
// "#ff8000". On a tie max_element gives the first, which in a sorted map is the lowest value. A
// picture without pixels returns early, since there is no maximum to read.
std::string Colour(const Picture& p) {
    std::map<uint32_t, int> counts;
    for (size_t i = 0; i + 2 < p.rgb.size(); i += 3)
        ++counts[static_cast<uint32_t>(p.rgb[i]) << 16 | p.rgb[i + 1] << 8 | p.rgb[i + 2]];
    if (counts.empty())
        return "";
    const auto most = std::max_element(counts.begin(), counts.end(),
                                       [](auto& a, auto& b) { return a.second < b.second; });
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%06x", most->first);
    return buf;
}

// Prints the progress line: over itself on a terminal, else once a second and, at the end,
// the last one, so that a log shows where the play ended.
class Progress {
public:
    explicit Progress(bool quiet) : quiet_(quiet), tty_(::isatty(STDERR_FILENO) != 0) {}
    void Show(const std::string& line) {
        std::lock_guard<std::mutex> lock(mu_);
        if (quiet_)
            return;
        last_ = line;
        if (tty_) {
            // The carriage return goes back to the start of the line, and padding to 110 columns
            // wipes the rest of a longer line shown before.
            std::fprintf(stderr, "\r%-110s", line.c_str());
            shown_ = true;
        } else if (++calls_ % 4 == 1) {
            // PlayOnce asks for progress every 0.25 s, so calls 1, 5, 9 and so on make about one
            // line a second.
            std::fprintf(stderr, "progress: %s\n", line.c_str());
            printed_ = line;
        }
    }
    // A line of its own, not glued to the progress line.
    void Interject(const std::string& line) {
        std::lock_guard<std::mutex> lock(mu_);
        if (shown_)
            std::fputc('\n', stderr);
        shown_ = false;
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    // Clears the remembered lines, as the same object serves a second play with compare_local.
    // Away from a terminal the last line is printed only if it differs from the last one printed,
    // so it does not appear twice.
    void End() {
        std::lock_guard<std::mutex> lock(mu_);
        if (shown_)
            std::fputc('\n', stderr);
        else if (!tty_ && !quiet_ && !last_.empty() && last_ != printed_)
            std::fprintf(stderr, "progress: %s\n", last_.c_str());
        shown_ = false;
        last_.clear();
        printed_.clear();
    }

private:
    // Held by each method for its whole length, because debugger texts may arrive on another
    // thread than the progress calls and would otherwise break into a line.
    std::mutex mu_;
    const bool quiet_, tty_;
    bool shown_ = false;
    int calls_ = 0;
    std::string last_, printed_;
};

// The filters' debugger output during a play: kept for the summary, and shown as it comes
// with -v, each text on a line of its own.
class DebuggerOutput {
public:
    // The sink uses both this object and progress, so progress must outlive it; RunPlay declares
    // progress first.
    DebuggerOutput(bool show, Progress* progress) : show_(show), progress_(progress) {
        mmr::os::SetDebugOutputSink([this](const std::string& text) {
            {
                // The lock ends before Interject takes the one in Progress, so this callback never
                // holds both.
                std::lock_guard<std::mutex> lock(mu_);
                texts_.push_back(text);
            }
            if (show_)
                progress_->Interject("debugger output: " + text);
        });
    }
    // Without this the sink would go on calling into a destroyed object.
    ~DebuggerOutput() { mmr::os::SetDebugOutputSink({}); }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mu_);
        return std::exchange(texts_, {});
    }

private:
    const bool show_;
    Progress* progress_;
    std::mutex mu_;
    std::vector<std::string> texts_;
};

// The contact sheet from the frames the client saved, beside the same frames decoded here.
void DrawSheet(const PlayOptions& o, const InputInfo& input, const ClientTally& t, bool jpeg_frames,
               PictureReport* pics) {
    if (t.saved.empty()) {
        pics->notes += "the client saved no frames, so there is no contact sheet. ";
        return;
    }
    std::vector<SavedFrame> saved = t.saved;
    if (static_cast<int>(saved.size()) > o.sheet_frames)
        saved.resize(static_cast<size_t>(o.sheet_frames));
    std::set<int64_t> wanted;
    for (const SavedFrame& f : saved)
        wanted.insert(f.index);
    std::map<int64_t, LocalFrame> local;
    std::string error;
    // Not fatal: a frame missing from local leaves an empty picture beside the client's.
    if (!DecodeLocalFrames(input.name, wanted, &local, &error))
        pics->notes += "local decode failed: " + error + "; ";
    std::vector<int64_t> frames;
    std::vector<Picture> client, here;
    for (const SavedFrame& f : saved) {
        Picture p;
        if (!ReadPicture(f.file, &p, &error)) {
            pics->notes += error + "; ";
            // An empty picture keeps the place, since frames, client and here are matched by
            // position.
            p = Picture();
        }
        if (jpeg_frames)
            ExpandStudioRange(&p);  // as the client's window shows it
        frames.push_back(f.index);
        client.push_back(std::move(p));
        auto it = local.find(f.index);
        Picture mine = it != local.end() ? it->second.picture : Picture();
        // The JPEG path sends whole 16 x 16 blocks: a frame of another size is scaled to
        // them, so the local one is too before they are compared.
        const Picture& theirs = client.back();
        if (!mine.empty() && !theirs.empty() &&
            (mine.width != theirs.width || mine.height != theirs.height))
            mine = mine.Scaled(theirs.width, theirs.height);
        here.push_back(std::move(mine));
    }
    ContactSheet sheet = MakeContactSheet(frames, client, here);
    const std::string path = o.out_dir + "/contact-sheet.png";
    // The index is written only after the picture, and pics->sheet is set only when both
    // succeeded, so the summary never names half a sheet.
    if (!WritePng(sheet.picture, path, &error) ||
        !WriteSheetIndex(sheet, o.out_dir + "/contact-sheet.txt", &error)) {
        pics->notes += error + "; ";
        return;
    }
    pics->sheet = path;
    pics->sheet_frames = static_cast<int>(sheet.cells.size());
    for (const SheetCell& c : sheet.cells) {
        // Psnr gives 99 for identical pictures and -1 when the sizes differ, so negative values
        // stay out of the minimum, and sheet_min_psnr remains -1 if there was nothing to compare.
        if (c.psnr >= 99)
            ++pics->sheet_equal;
        if (c.psnr >= 0)
            pics->sheet_min_psnr =
                pics->sheet_min_psnr < 0 ? c.psnr : std::min(pics->sheet_min_psnr, c.psnr);
    }
}

void DrawWindowAndTimeline(const PlayOptions& o, const PlayStats& play, const ClientLogReader* log,
                           PictureReport* pics) {
    std::string error;
    if (!play.window.empty()) {
        const std::string path = o.out_dir + "/local-window.png";
        if (WritePng(play.window, path, &error)) {
            pics->window = path;
            pics->window_colour = Colour(play.window);
        } else {
            pics->notes += error + "; ";
        }
    }
    if (log != nullptr) {
        const std::string path = o.out_dir + "/timeline.png";
        double bucketMs = 1;
        const std::vector<TimelinePoint> points = log->Timeline(100, &bucketMs);
        if (WritePng(MakeTimeline(points, bucketMs), path, &error))
            pics->timeline = path;
        else
            pics->notes += error + "; ";
    }
}

int ExitFor(const PlayStats& s) {
    return s.outcome == Outcome::kPlayed     ? kExitPlayed
           : s.outcome == Outcome::kBadInput ? kExitBadInput
                                             : kExitFailed;
}

struct Session {
    SessionDir dir;
    ClientProcess client;
};

// The --timeout limit over the whole play, graph building and the client's connections
// included: when it passes, the client is ended, and with its channel every wait of the
// client link ends too (the graph's calls return, the play fails).
class PlayDeadline {
public:
    // The clock starts here, not in Watch, so the time spent starting the client counts against
    // the limit.
    explicit PlayDeadline(int seconds)
        : until_(std::chrono::steady_clock::now() + std::chrono::seconds(seconds)) {}
    ~PlayDeadline() { Stop(); }
    // Call it at most once: assigning to a thread that is still joinable ends the program. A pid
    // of 0 or less would make kill signal whole process groups, so no watch is started for it.
    void Watch(pid_t client) {
        if (client <= 0)
            return;
        watcher_ = std::thread([this, client] {
            std::unique_lock<std::mutex> lock(mutex_);
            // The test of stopped_ makes the wait return at once if Stop came first, and ignores
            // spurious wake-ups. Only a false result, the limit passed without a stop, kills the
            // client.
            if (!cv_.wait_until(lock, until_, [this] { return stopped_; })) {
                fired_ = true;
                ::kill(client, SIGKILL);
            }
        });
    }
    // Ends the watch; whether the limit had passed.
    bool Stop() {
        {
            // This lock has to be given up before the join, because the watcher needs it to leave
            // its wait. A second call, from the destructor, finds nothing to join and returns the
            // same answer.
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        cv_.notify_all();
        if (watcher_.joinable())
            watcher_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        return fired_;
    }

private:
    const std::chrono::steady_clock::time_point until_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopped_ = false;  // guarded by mutex_
    bool fired_ = false;    // guarded by mutex_
    std::thread watcher_;
};

// One redirected play with its client, or (no_client) a local one.
PlayStats PlayOnce(const PlayOptions& o, const InputInfo& input, bool withClient,
                   ClientLogReader* log, Progress* progress, PresentationLog* shown = nullptr,
                   ScriptRunner* script = nullptr) {
    PlayStats failed;
    failed.outcome = Outcome::kFailed;
    const std::string program = o.client_program.empty() ? MMR_PLAY_CLIENT : o.client_program;
    // Without --timeout the limit is 60 s plus twice the clip's length: 240 s for a 90 s clip, and
    // just 60 s when the length is 0.
    const int timeout = o.timeout_s > 0
                            ? o.timeout_s
                            : 60 + static_cast<int>(2 * static_cast<double>(input.duration) / 1e7);
    // Declared before bound, so it is destroyed after it: the watch ends before the client object
    // goes away, on the early return too.
    ClientProcess client;
    PlayDeadline bound(timeout);
    std::error_code ec;
    if (withClient) {
        const std::string frames = o.out_dir + "/client-frames";
        // Frames of an earlier run would otherwise lie among the new ones.
        std::filesystem::remove_all(frames, ec);
        std::filesystem::create_directories(frames, ec);
        const double fps = input.fps > 0 ? input.fps : 25;
        const int64_t total =
            input.duration > 0 ? static_cast<int64_t>(
                                     std::llround(static_cast<double>(input.duration) / 1e7 * fps))
                               : 250;
        // Spreads the saved frames over the clip: 10 s at 25 fps are 250 frames, and 8 wanted give
        // every 31st. A clip with fewer frames than wanted would give 0, so 1 is the least.
        const int64_t every = std::max<int64_t>(1, total / std::max(1, o.sheet_frames));
        // No --once: graph building may drop a renderer (and with it the last session)
        // before it adds the one that plays, as a player's graph does; a thin client stays.
        std::vector<std::string> args = {"--log", o.out_dir + "/client.jsonl"};
        // The fast client gets no options to save or decode frames, which is why RunPlay skips the
        // contact sheet for it.
        if (!o.fast_client) {
            args.insert(args.end(),
                        {"--save-frames", frames, "--save-every", std::to_string(every)});
            if (ClientOffers(program, "--decode"))
                args.push_back("--decode");
        }
        AddPresentationArgs(o, program, &args);
        if (input.is_url)
            args.push_back("--play-urls");  // a URL the client opens plays to its end
        args.insert(args.end(), o.client_args.begin(), o.client_args.end());
        std::string error;
        const std::string logPath = o.out_dir + "/client.jsonl";
        // Reads the whole log each time and looks for the listening event; a file not there yet
        // reads as empty and gives false. It relies on RunPlay having removed an old client.jsonl,
        // whose event would count as this client's.
        auto listening = [&] {
            std::ifstream in(logPath);
            const std::string text((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            return text.find("\"event\":\"listening\"") != std::string::npos;
        };
        if (!client.Start(program, args, o.out_dir + "/client.out", listening, &error)) {
            failed.reason = error;
            return failed;
        }
        std::ofstream(o.out_dir + "/client.pid") << client.pid() << "\n";
        if (!o.quiet)
            std::fprintf(stderr, "mmr-play: mmr-client pid %d, log %s/client.jsonl\n",
                         static_cast<int>(client.pid()), o.out_dir.c_str());
    }
    PlayRequest req;
    req.input = input;
    req.client = withClient ? &client : nullptr;
    req.log = withClient ? log : nullptr;
    req.timeout_s = timeout;
    double lastMs = -1;
    uint64_t lastBytes = 0;
    const LinkFigures figures(o.module_path.empty() ? MMR_PLAY_MODULE : o.module_path);
    req.link = &figures;
    req.script = script;
    req.progress_every_s = o.quiet ? 0 : 0.25;
    req.progress = [&](double media, const MmrSessionFigures* link) {
        ClientTally t = log != nullptr && withClient ? log->tally() : ClientTally{};
        // A client that presents tells how far it has played; else the samples' times say
        // how far the server has sent.
        if (shown != nullptr && withClient) {
            shown->Poll();
            if (shown->tally().seen)
                media = shown->tally().clock_s;
        }
        // The rate is taken between two calls and needs the log's time to have moved on; the first
        // call, and calls without newer records, show 0. 1,000,000 bytes in 250 ms give 4.0 MB/s.
        double rate = 0;
        if (t.last_ms > lastMs && lastMs >= 0)
            rate =
                static_cast<double>(t.av_bytes - lastBytes) / 1e6 / ((t.last_ms - lastMs) / 1000);
        lastMs = t.last_ms;
        lastBytes = t.av_bytes;
        progress->Show(ProgressLine(media, input, t, link, rate));
    };
    if (!o.run_when.empty()) {
        // Lets another process hold back the start: it waits for the ready file, then creates
        // run_when. After 120 s the play goes on even without that file.
        req.before_run = [&] {
            std::ofstream(o.out_dir + "/ready") << "ready\n";
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (!std::filesystem::exists(o.run_when) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        };
    }
    req.notice = [&](const std::string& line) {
        if (!o.quiet)
            progress->Interject("mmr-play: " + line);
    };
    if (withClient)
        bound.Watch(client.pid());
    PlayStats stats = Play(req);
    // The watch has to stop before the wait below, where a limit passing would kill a client that
    // is only finishing its log. If it had fired, Play's own outcome is replaced, since the limit
    // is what ended the play.
    if (bound.Stop()) {
        stats.outcome = Outcome::kFailed;
        stats.reason = "no end of stream within " + std::to_string(timeout) +
                       " s (the whole play, graph building included)";
    }
    if (log != nullptr && withClient)
        log->Poll();
    // Where the play ended, as the last progress line.
    req.progress(
        static_cast<double>(log != nullptr && withClient ? log->tally().last_start : 0) / 1e7,
        stats.has_link ? &stats.link : nullptr);
    progress->End();
    if (withClient) {
        // The graph is gone and with it the session: the link wrote DESTROY_PROXY and closed
        // the channel. The client is asked to end (and writes its summary) once it has read
        // that far: ended sooner, a client slow to be scheduled drops what it had not read.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Each channel_open event needs a closed channel to match it: two opened and one closed
        // means the client has more to read. Polling inside the test keeps the tally current.
        auto reading = [&] {
            log->Poll();
            const ClientTally& t = log->tally();
            return std::count(t.events.begin(), t.events.end(), "channel_open") >
                   static_cast<std::ptrdiff_t>(t.channels_closed);
        };
        while (reading() && !client.Exited() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The Poll after it is needed because the client writes its last records, the summary
        // among them, while it ends.
        client.Finish(0);
        log->Poll();
    }
    return stats;
}

}  // namespace

int RunPlay(const PlayOptions& o) {
    std::string error;
    InputInfo input;
    if (o.input.empty()) {
        std::string clip;
        bool refused = false;
        if (!BuiltinClip(&clip, &error, &refused)) {
            std::fprintf(stderr, "mmr-play: cannot make the built-in clip: %s\n", error.c_str());
            return refused ? kExitBadInput : kExitFailed;
        }
        if (!CheckInput(clip, &input, &error)) {
            std::fprintf(stderr, "mmr-play: the built-in clip is unreadable: %s\n", error.c_str());
            return kExitFailed;
        }
    } else if (!CheckInput(o.input, &input, &error)) {
        std::fprintf(stderr, "mmr-play: %s\n", error.c_str());
        return kExitBadInput;
    }
    std::string codecNote;
    CodecCheck codecs;
    // URLs are not checked. A clip with an unsupported stream is turned away only when
    // codecs.playable is false; otherwise the play goes on, and the note is kept for the summary.
    if (!input.is_url && CheckCodecs(input.name, &codecs) && !codecs.unsupported.empty()) {
        if (!codecs.playable) {
            std::fprintf(stderr, "mmr-play: %s: %s\n", input.name.c_str(),
                         UnsupportedText(codecs).c_str());
            return kExitBadInput;
        }
        codecNote = UnsupportedText(codecs) + ": that stream is left out. ";
    }
    std::error_code ec;
    if (!PrepareOutputFolder(o.out_dir, &error)) {
        std::fprintf(stderr, "mmr-play: %s\n", error.c_str());
        return kExitBadInput;
    }
    PlayOptions opts = o;
    opts.out_dir = std::filesystem::absolute(o.out_dir).lexically_normal().string();
    // Results of an earlier run would otherwise pass for this one's, for instance if the play
    // fails before a picture is drawn.
    for (const char* old : {"contact-sheet.png", "contact-sheet.txt", "local-window.png",
                            "timeline.png", "summary.json", "client.jsonl", "client.pid"})
        std::filesystem::remove(opts.out_dir + "/" + old, ec);

    SessionDir session;
    if (o.keep_session_dir)
        session.Keep();
    const std::string module = o.module_path.empty() ? MMR_PLAY_MODULE : o.module_path;
    // The interrupt code is told of the folder as soon as it exists, before the module is
    // registered, so an interrupt in between still knows which folder it is about.
    const bool created = session.Create(o.av_port, &error);
    if (created)
        SetInterruptSessionDir(session.path(), o.keep_session_dir);
    if (!created || !session.RegisterModule(module, &error)) {
        std::fprintf(stderr, "mmr-play: %s\n", error.c_str());
        return kExitFailed;
    }
    if (o.keep_session_dir)
        std::fprintf(stderr, "mmr-play: keeping the session folder %s (--keep)\n",
                     session.path().c_str());
    std::fprintf(o.json_path == "-" ? stderr : stdout, "mmr-play: %s\n",
                 DescribeInput(input).c_str());
    std::fflush(stdout);
    if (!o.channel_dir.empty())
        return RunChannelPlay(opts, input, session);

    Progress progress(o.quiet);
    ClientLogReader log(opts.out_dir + "/client.jsonl");
    PresentationLog shown(opts.out_dir + "/client.jsonl");
    const bool withClient = !o.no_client;
    DebuggerOutput debugger(o.verbose, &progress);
    std::vector<ScriptStep> steps;
    ParseScript(o.script, &steps, &error);  // checked with the options
    ScriptRunner script(std::move(steps));
    PlayStats play = PlayOnce(opts, input, withClient, &log, &progress, &shown,
                              o.script.empty() ? nullptr : &script);
    // Taken before a compare_local play, whose texts are then not mixed into this summary.
    play.debugger_output = debugger.Take();
    // PlayOnce polls shown only from its progress callback; records written while the client was
    // ending are read here.
    shown.Poll();

    PictureReport pics;
    pics.notes += codecNote;
    const bool streams = !play.shape.url_source;  // else the client plays the URL itself
    // A codec refused up front has its note already.
    const bool videoNoted = codecNote.find("video codec") != std::string::npos;
    // Both searches depend on the wording of UnsupportedText, so a change there has to be followed
    // here, or the same stream gets two notes.
    const bool audioNoted = codecNote.find("audio codec") != std::string::npos;
    if (streams && input.has_video && !videoNoted && !play.shape.video_redirected &&
        !play.shape.local_video_connected)
        pics.notes += "the video stream (" + input.video_codec +
                      ") was not rendered: nothing in the graph takes it. ";
    if (streams && input.has_audio && !audioNoted && !play.shape.audio_redirected &&
        !play.shape.local_audio)
        pics.notes += "the audio stream (" + input.audio_codec +
                      ") was not rendered: nothing in the graph takes it. ";
    if (withClient && !o.fast_client)
        DrawSheet(opts, input, log.tally(), play.shape.video_type == "YUY2 as JPEG frames", &pics);
    DrawWindowAndTimeline(opts, play, withClient ? &log : nullptr, &pics);
    // Has to follow DrawWindowAndTimeline: both write timeline.png, and the later one stays.
    if (withClient && shown.tally().seen)
        DrawMediaTimeline(opts, shown, &pics);  // over media time, in place of the wall one
    const ClientTally* tally = withClient ? &log.tally() : nullptr;
    std::string json = SummaryJson(input, play, tally, pics);
    AddJsonField(&json, "presentation", PresentationSummaryJson(shown.tally()));
    AddJsonField(&json, "script", ScriptSummaryJson(script));
    // With --json - the JSON alone is on standard output, for a pipe.
    const bool jsonOut = o.json_path == "-";
    std::FILE* text = jsonOut ? stderr : stdout;
    std::fputs(SummaryText(input, play, tally, pics).c_str(), text);
    std::fputs(PresentationSummaryText(shown.tally()).c_str(), text);
    std::fputs(ScriptSummaryText(script, shown.tally()).c_str(), text);
    std::ofstream(opts.out_dir + "/summary.json") << json;
    if (jsonOut) {
        std::fputs(json.c_str(), stdout);
        std::fflush(stdout);
    } else if (!o.json_path.empty()) {
        std::ofstream out(o.json_path);
        out << json;
        // The flush forces the buffered text out, so a full disk is noticed here and not lost in
        // the destructor. The exit code does not change.
        if (!out.flush())
            std::fprintf(stderr, "mmr-play: cannot write %s\n", o.json_path.c_str());
    }
    if (play.outcome != Outcome::kPlayed) {
        std::fprintf(stderr, "mmr-play: playback failed: %s\n", play.reason.c_str());
        std::fflush(stdout);
        return ExitFor(play);
    }

    if (o.compare_local) {
        std::printf("mmr-play: playing again, decoded locally\n");
        std::fflush(stdout);
        // Without a client PlayOnce leaves client.jsonl and the saved frames of the first play
        // alone.
        PlayStats local = PlayOnce(opts, input, false, nullptr, &progress);
        if (local.outcome != Outcome::kPlayed) {
            std::fprintf(stderr, "mmr-play: local playback failed: %s\n", local.reason.c_str());
            return ExitFor(local);
        }
        const double media = static_cast<double>(input.duration) / 1e7;
        std::printf("compare: server CPU redirected %.3f s, decoded locally %.3f s", play.cpu_s,
                    local.cpu_s);
        // The ratio needs a local time above 0, and the figures per media second a known length.
        // 0.2 s against 0.8 s gives a ratio of 0.250 and 25.0%.
        if (local.cpu_s > 0)
            std::printf(", ratio %.3f (redirection costs %.1f%% of local decoding)",
                        play.cpu_s / local.cpu_s, 100 * play.cpu_s / local.cpu_s);
        if (media > 0)
            std::printf("; per media second %.4f and %.4f", play.cpu_s / media,
                        local.cpu_s / media);
        std::printf("\n");
    }
    std::fprintf(jsonOut ? stderr : stdout, "pictures: %s\n", opts.out_dir.c_str());
    return kExitPlayed;
}

}  // namespace mmr::play

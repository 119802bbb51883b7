/*
 * Plays one input while a ChannelTap sits between the server's channel socket in the session
 * directory and the socket of a client that already listens. The tap has to be listening before
 * Play starts. After the play its events are judged again and again until the channel has settled
 * or two seconds are over. Once the tap listens, the exit code depends only on whether the final
 * verdict holds a cause.
 */
#include "tools/mmr-play/channel_play.h"

#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "tools/mmr-play/channel_tap.h"
#include "tools/mmr-play/link_figures.h"
#include "tools/mmr-play/player.h"
#include "tools/mmr-play/run.h"

namespace mmr::play {
namespace {

// Whether the relay may still see more: a command without its answer, or a channel open.
bool Unsettled(const std::vector<TapEvent>& events, const TapVerdict& v) {
    // Matches the text JudgeTap appends to a command left without an answer, so both wordings must
    // stay the same; otherwise the wait in RunChannelPlay would end too early.
    for (const std::string& line : v.lines)
        if (line.find("never answered") != std::string::npos)
            return true;
    std::set<int> open;
    // A connection counts as open from its first command until a close or fault on it; one that
    // carried no command is not waited for.
    for (const TapEvent& e : events) {
        if (e.kind == TapEvent::Kind::kServerClosed || e.kind == TapEvent::Kind::kClientClosed ||
            e.kind == TapEvent::Kind::kFault)
            open.erase(e.connection);
        else if (e.kind == TapEvent::Kind::kCommand)
            open.insert(e.connection);
    }
    return !open.empty();
}

void PrintFigures(const PlayStats& play) {
    if (!play.has_link) {
        std::printf("av: no figures (no session was live at the end of the play)\n");
        return;
    }
    const MmrSessionFigures& f = play.link;
    std::printf(
        "av: %llu packets (%llu video, %llu audio), %llu bytes; blocked in sends %.1f ms "
        "(longest %.1f ms); %llu not sent\n",
        static_cast<unsigned long long>(f.avPackets),
        static_cast<unsigned long long>(f.videoSamples),
        static_cast<unsigned long long>(f.audioSamples), static_cast<unsigned long long>(f.avBytes),
        static_cast<double>(f.sendNs) / 1e6, static_cast<double>(f.sendMaxNs) / 1e6,
        static_cast<unsigned long long>(f.dropped));
    std::printf(
        "commands: %llu waited for their answer (%.1f ms in all, longest %.1f ms), %llu "
        "sent without waiting\n",
        static_cast<unsigned long long>(f.commands), static_cast<double>(f.commandNs) / 1e6,
        static_cast<double>(f.commandMaxNs) / 1e6,
        static_cast<unsigned long long>(f.commandsNoWait));
}

}  // namespace

int RunChannelPlay(const PlayOptions& o, const InputInfo& input, const SessionDir& session) {
    const std::string endpoint = o.channel_dir + "/MMRVDX";
    const std::string ours = session.channel_dir() + "/MMRVDX";
    // Without a limit from the options: 60 s plus twice the clip's length, whose duration counts
    // 1e7 units a second. A clip of 50000000 units (5 s) gets 60 + 10 = 70 s. The same limit
    // serves the tap, for one unanswered command, and the play.
    const int timeout = o.timeout_s > 0
                            ? o.timeout_s
                            : 60 + static_cast<int>(2 * static_cast<double>(input.duration) / 1e7);
    ChannelTap tap;
    std::string error;
    if (!tap.Start(ours, endpoint, timeout, &error)) {
        std::fprintf(stderr, "mmr-play: %s\n", error.c_str());
        return kExitFailed;
    }
    std::printf("channel: the server's channel %s is relayed to %s\n", ours.c_str(),
                endpoint.c_str());
    std::fflush(stdout);

    const LinkFigures figures(o.module_path.empty() ? MMR_PLAY_MODULE : o.module_path);
    PlayRequest req;
    req.input = input;
    req.link = &figures;
    req.timeout_s = timeout;
    // An empty string means that no drop was seen. The lambda holds the tap by reference, so the
    // tap has to outlive the Play call.
    req.watch = [&tap]() -> std::string {
        std::string why;
        return tap.ClientDropped(&why) ? why + " while the clip played" : std::string();
    };
    const PlayStats play = Play(req);

    // The graph is gone, and with it the session: DESTROY_PROXY, its answer and the
    // server's close follow within moments.
    const bool streams = play.shape.renderer && !play.shape.url_source;
    const MmrSessionFigures* link = play.has_link ? &play.link : nullptr;
    std::vector<TapEvent> events = tap.Events();
    TapVerdict v = JudgeTap(events, link, streams);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // JudgeTap keeps no state between calls, so each turn judges a fresh copy of the whole event
    // list.
    while (Unsettled(events, v) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        events = tap.Events();
        v = JudgeTap(events, link, streams);
    }
    tap.Stop();

    std::printf("what the server sent and the client answered (#channel):\n");
    for (const std::string& line : v.lines)
        std::printf("  %s\n", line.c_str());
    PrintFigures(play);
    if (play.outcome != Outcome::kPlayed)
        std::printf("play: failed: %s\n", play.reason.c_str());
    else
        std::printf("play: %s in %.2f s\n", streams ? "redirected to the client" : "not redirected",
                    play.wall_s);
    // A cause found on the channel takes precedence over the play's own reason. From here on
    // v.cause decides, not v.passed, which stays true when the cause is set here.
    if (v.passed && play.outcome != Outcome::kPlayed)
        v.cause = "the play failed: " + play.reason;
    if (v.cause.empty()) {
        std::printf(
            "verdict: PASS (%d commands answered with their id and session, AV "
            "connection made, message 16 at %.3f s)\n",
            v.answered, v.message16_s);
        return kExitPlayed;
    }
    std::printf("verdict: FAIL (%s)\n", v.cause.c_str());
    return kExitFailed;
}

}  // namespace mmr::play

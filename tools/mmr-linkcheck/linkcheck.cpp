/*
 * Runs one complete session of the network server against a client and turns what happens into a
 * list of steps and a verdict. RunLinkCheck installs a channel provider that puts a ChannelTap
 * around the channel, then Check::Run registers the session, connects the AV socket, plays the
 * commands and scenarios, compares all answers with the records written, and destroys the session.
 * Commands go through Exchange, AV packets go straight to the server on their own connection. The
 * flag broken_ ties the steps together: once an exchange or an AV send fails, the later steps are
 * skipped rather than sent, while the final comparison of answers still runs.
 * ParseLinkCheckOptions prepares the options, including the seed of random chunking.
 */
#include "tools/mmr-linkcheck/linkcheck.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "netserver/channel/channel.h"
#include "netserver/network_server.h"
#include "netserver/process_state.h"
#include "netserver/server_impl.h"
#include "platform/os/session.h"
#include "tools/mmr-linkcheck/payloads.h"
#include "tools/mmr-linkcheck/tcp_channel.h"

namespace mmr::linkcheck {
namespace {

using Clock = std::chrono::steady_clock;

// Fractional milliseconds on the steady clock, so a change of the wall clock during a wait cannot
// distort a step's time or the RanOut test.
double MsSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Message 16 as the network server's reader thread delivers it. The server also calls the
// callback, on the sending thread, when it breaks a session; those calls are told apart by
// their thread and counted separately.
struct EndOfStreamEvents {
    // Guards both counters. The sender field is written under it at the start of Run, before the
    // server exists.
    std::mutex mu;
    std::condition_variable cv;
    std::thread::id sender;  // the thread that runs the check
    int from_client = 0;     // guarded by mu
    int session_breaks = 0;  // guarded by mu
};
// A global because the event callback is a plain function without a context pointer, so OnEvent
// has no other way to reach the waiting check.
EndOfStreamEvents g_events;

// Counts end-of-stream events and wakes EndOfStream. Both kinds of call notify, so the waiter must
// test from_client itself: a wake-up alone does not prove that the client sent message 16.
int32_t OnEvent(int32_t eventId, const uint8_t*, int32_t, int32_t) {
    if (eventId != CLIENT_END_OF_STREAM)
        return 0;
    std::lock_guard<std::mutex> lock(g_events.mu);
    if (std::this_thread::get_id() == g_events.sender)
        ++g_events.session_breaks;
    else
        ++g_events.from_client;
    g_events.cv.notify_all();
    return 0;
}

// Accepts a decimal integer within [lo, hi] that fills the whole text. On failure *out keeps its
// old value, so the caller may try the next option with the same variable.
bool ParseNumber(const std::string& text, int64_t lo, int64_t hi, int64_t* out) {
    char* end = nullptr;
    // strtoll reports overflow only through errno and does not clear it on success, so a value
    // left from an earlier call would reject a good number.
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // The empty text needs its own test: strtoll would stop at the terminator and return 0, which
    // looks like a valid zero. For "12x" the end pointer stops at the x, so the text is refused.
    if (text.empty() || errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// The platform's channels (or a TCP connection to the client's channel end), with what
// became of the last open: the check reports a missing or refusing endpoint from the
// server's own open, so the client sees one channel per run. Every channel goes through
// the tap, which cuts and joins the records and notes the answers.
class ObservedChannels : public MmrChannelProvider {
public:
    // An empty tcp_host selects the platform's channels. The platform provider is created in
    // either case, because CurrentSession asks it even when the channel itself runs over TCP.
    ObservedChannels(std::shared_ptr<ChannelTap> tap, std::string tcp_host, std::string tcp_port)
        : inner_(MmrCreatePlatformChannelProvider()),
          tap_(std::move(tap)),
          tcp_host_(std::move(tcp_host)),
          tcp_port_(std::move(tcp_port)) {}

    bool CurrentSession(std::string* session) override { return inner_->CurrentSession(session); }
    std::unique_ptr<MmrChannel> Open(const std::string& session, const char* name,
                                     std::string* error) override {
        std::unique_ptr<MmrChannel> channel = tcp_host_.empty()
                                                  ? inner_->Open(session, name, error)
                                                  : OpenTcpChannel(tcp_host_, tcp_port_, error);
        // Taken only after the open has returned, so a slow connection attempt does not block a
        // caller of OpenFailed. The lock covers just the two fields that describe the outcome.
        std::lock_guard<std::mutex> lock(mu_);
        open_failed_ = channel == nullptr;
        // Cleared on success, so a reason from an earlier failed open cannot be reported for a
        // later good one.
        open_error_ = channel == nullptr ? *error : std::string();
        return channel != nullptr ? MakeTappedChannel(std::move(channel), tap_) : nullptr;
    }

    // Whether the last open failed, and why.
    bool OpenFailed(std::string* why) {
        // Both values are read under one lock, so the flag and the reason belong to the same open.
        // Before the first open the result is false with an empty reason.
        std::lock_guard<std::mutex> lock(mu_);
        *why = open_error_;
        return open_failed_;
    }

private:
    std::unique_ptr<MmrChannelProvider> inner_;
    std::shared_ptr<ChannelTap> tap_;
    const std::string tcp_host_, tcp_port_;
    std::mutex mu_;
    bool open_failed_ = false;  // guarded by mu_
    std::string open_error_;    // guarded by mu_
};

// Falls back to the number for an id without a name, so an answer with an unexpected command id
// can still be named in a failure's detail.
std::string Name(int32_t id) {
    const char* name = MmrCommandName(id);
    return name != nullptr ? name : "id " + std::to_string(id);
}

class Check {
public:
    Check(const LinkCheckOptions& o, std::FILE* out, ObservedChannels* channels,
          std::shared_ptr<ChannelTap> tap, std::string endpoint)
        : o_(o),
          out_(out),
          channels_(channels),
          tap_(std::move(tap)),
          endpoint_(std::move(endpoint)) {}

    bool Run();
    const LinkCheckReport& report() const { return report_; }

private:
    // Mirrors the wait scale given to the server, so that the limits tested and printed here match
    // the waits it really makes. Adding 0.5 rounds to the nearest millisecond: 8000 at a scale of
    // 0.01 gives 80.
    uint32_t Scaled(uint32_t ms) const {
        return static_cast<uint32_t>(static_cast<double>(ms) * o_.wait_scale + 0.5);
    }
    // Whether a call that took `ms` ran (nearly: timer granularity) to the end of `wait`.
    static bool RanOut(double ms, uint32_t wait) {
        // The tolerance is 2 percent of the wait but at least 20 ms. A wait of 8000 counts as run
        // out from 7840 ms on, a wait of 80 from 60 ms on.
        return ms >= wait - std::max(20.0, wait / 50.0);
    }
    // Why a wait ended without an answer, as far as the server can tell.
    std::string SilenceCause() const {
        // The reader's state is known only to the implementation class, hence the cast. With
        // another implementation, or while the reader still runs, the text stays empty and the
        // message claims nothing about the channel.
        auto* impl = dynamic_cast<MmrNetworkServerImpl*>(server_);
        return impl != nullptr && !impl->ReaderRunning() ? " (the client closed the channel)" : "";
    }
    void Line(bool ok, const std::string& step, const std::string& detail, double ms);
    void Refused(const std::string& step, const std::string& detail, double ms);
    void Skip(const std::string& step);
    // One command and its wait, with nothing printed: the scenarios' building block.
    struct Exchanged {
        int32_t rc = kMmrFailed;
        int32_t status = -1;
        double ms = 0;
        int record = 0;  // the record's index on the channel
        MmrResult result;
    };
    // Sends one record and stores the outcome, and sets broken_ when the call fails. It writes no
    // step, so each caller must report the failure itself.
    Exchanged Exchange(int32_t id, const std::vector<uint8_t>& payload, uint32_t wait_ms);
    // Why an exchange did not end in an answer, for a step's detail.
    std::string ExchangeFailure(const Exchanged& e, uint32_t wait_ms);
    // Sends one command with its wait; false when the session is broken afterwards.
    void Command(int32_t id, std::vector<uint8_t> payload, uint32_t wait_ms, const char* wait_text);
    void SendAv();
    void Flush();
    void EndOfStream();
    // Named scenarios, each one step with its own verdict.
    void Scenario(const std::string& step,
                  const std::vector<std::pair<int32_t, std::vector<uint8_t>>>& waited,
                  const std::string& what);
    // Ends a step of unawaited records (from record `first` on) with one awaited command:
    // the step passes when that command is answered with status 0 and every answer since
    // `first` came in order. Writes the step's line either way.
    void EndWithAwaited(const std::string& step, int32_t id, std::vector<uint8_t> payload,
                        const std::string& label, int first, double ms, const std::string& what);
    void WindowMoves();
    void StaleAnswers();
    void Seek();
    void AnswersInOrder();

    // Held by reference, so the options must outlive the check.
    const LinkCheckOptions& o_;
    std::FILE* out_;
    // Borrowed: RunLinkCheck keeps the provider alive for as long as the check runs.
    ObservedChannels* channels_;
    std::shared_ptr<ChannelTap> tap_;
    std::string endpoint_;
    // Null before registration and again after a failed channel open. Run tests it before the
    // commands, the final comparison and the destruction.
    MmrNetworkServer* server_ = nullptr;
    // Filled in by the registration and then passed with every command and AV packet.
    int32_t session_ = 0;
    bool broken_ = false;  // the server has broken the session; its commands fail at once
    bool av_ok_ = false;   // every AV packet went out
    LinkCheckReport report_;
};

// Records a passed or failed step. A failure is printed even in quiet mode, and the step goes into
// the report whether or not it is printed.
void Check::Line(bool ok, const std::string& step, const std::string& detail, double ms) {
    if (o_.verbosity > 0 || !ok) {
        std::fprintf(out_, "[%s] %-22s %s (%.1f ms)\n", ok ? " ok " : "FAIL", step.c_str(),
                     detail.c_str(), ms);
        std::fflush(out_);
    }
    using Outcome = LinkCheckStep::Outcome;
    report_.steps.push_back({ok ? Outcome::kOk : Outcome::kFail, step, detail, ms, "", 0});
    // The old count is tested before it is raised, so only the first failure becomes the cause.
    // Later failures are often consequences of it.
    if (!ok && report_.failed++ == 0)
        report_.cause = step + ": " + detail;
}

// A refusal is an allowed answer: it has its own counter and leaves failed and cause alone, so a
// client that takes no offered format can still pass.
void Check::Refused(const std::string& step, const std::string& detail, double ms) {
    if (o_.verbosity > 0) {
        std::fprintf(out_, "[ no ] %-22s %s (%.1f ms)\n", step.c_str(), detail.c_str(), ms);
        std::fflush(out_);
    }
    report_.steps.push_back({LinkCheckStep::Outcome::kRefused, step, detail, ms, "", 0});
    ++report_.refused;
}

// Does not count as a failure. The step that broke the session has already been recorded as
// failed, so the verdict is settled without counting its consequences too.
void Check::Skip(const std::string& step) {
    const std::string detail = "not sent: the session is broken";
    if (o_.verbosity > 0)
        std::fprintf(out_, "[skip] %-22s %s\n", step.c_str(), detail.c_str());
    report_.steps.push_back({LinkCheckStep::Outcome::kSkip, step, detail, 0, "", 0});
}

Check::Exchanged Check::Exchange(int32_t id, const std::vector<uint8_t>& payload,
                                 uint32_t wait_ms) {
    Exchanged e;
    // The hold must be set before SendCmd, since it applies to the next record written. Only
    // unawaited records are held: holding an awaited one would keep back the very record whose
    // answer the server is waiting for.
    if (wait_ms == kMmrNoWait)
        tap_->HoldNext();
    MmrCommand cmd(id, session_, payload);
    // The time covers the whole call, so for an awaited command it includes the client's time to
    // answer, and for an unawaited one little more than the write.
    auto t0 = Clock::now();
    e.rc = server_->SendCmd(&cmd, &e.result, wait_ms);
    e.ms = MsSince(t0);
    if (wait_ms == kMmrNoWait)
        tap_->ClearHold();  // used by this record, or not written at all
    e.status = e.result.status;
    // Record indexes start at 1, so the count after the send is the index of the last record
    // written. ExchangeFailure and the order checks use it to find this command again.
    e.record = tap_->RecordCount();
    // Only a failed call breaks the session. An answer with a nonzero status is still an answer:
    // rc stays kMmrOk and the steps that follow are sent.
    if (e.rc != kMmrOk)
        broken_ = true;
    return e;
}

// Builds the text only. The delivery is added because a client that fails on cut or joined records
// may work with whole ones, and this names the record and how it went out.
std::string Check::ExchangeFailure(const Exchanged& e, uint32_t wait_ms) {
    std::string delivery = tap_->Delivery(e.record);
    delivery =
        delivery.empty() ? "" : "; record #" + std::to_string(e.record) + " went " + delivery;
    // A timeout is worded apart from other failures because the client may well have sent
    // something: what was missing is an answer that names both this command and this session.
    if (e.rc == kMmrTimedOut)
        return "no answer naming this command and session within " +
               std::to_string(Scaled(wait_ms)) + " ms" + SilenceCause() +
               ": the session is broken" + delivery;
    return "the exchange failed (" + std::to_string(e.rc) + ")" + SilenceCause() + delivery;
}

// Turns one exchange into exactly one step: skipped, failed, refused or passed. It returns
// nothing, and callers learn of a broken session through broken_.
void Check::Command(int32_t id, std::vector<uint8_t> payload, uint32_t wait_ms,
                    const char* wait_text) {
    const std::string name = Name(id);
    if (broken_) {
        Skip(name);
        return;
    }
    // The size on the channel, header included. A command without payload, such as PAUSE, is
    // therefore reported with the header size and not as 0 bytes.
    const size_t bytes = kMmrCommandHeaderSize + payload.size();
    Exchanged e = Exchange(id, payload, wait_ms);
    std::string sent = "sent " + std::to_string(bytes) + " bytes (" + wait_text + ")";
    // The format commands also name the subtype in the user's own spelling, since whether a client
    // accepts them depends on that type.
    if (id == VIDEO_FORMAT || id == AUDIO_FORMAT)
        sent = "offered " + (id == VIDEO_FORMAT ? o_.video_subtype_text : o_.audio_subtype_text) +
               ", " + sent;
    // Verbose mode only. The same text goes into the step's detail, so it also appears in the JSON
    // report.
    if (o_.verbosity > 1)
        sent += " as record #" + std::to_string(e.record) + ", " + tap_->Delivery(e.record);
    const MmrResult& result = e.result;
    const double ms = e.ms;
    // The order of these tests matters. A failed call comes first because its status means
    // nothing, and an unawaited command comes next because no answer has been read for it. Only
    // after both does the status describe what the client decided.
    if (e.rc != kMmrOk) {
        Line(false, name, sent + ", " + ExchangeFailure(e, wait_ms), ms);
    } else if (wait_ms == kMmrNoWait) {
        Line(true, name, sent + ", written; the answer is not awaited", ms);
    } else if (result.status != 0 && (id == VIDEO_FORMAT || id == AUDIO_FORMAT)) {
        // A client may take only the formats it decodes: the renderer then refuses the
        // type and the graph builder tries another way.
        Refused(name,
                sent + ", refused with status " + std::to_string(result.status) +
                    ": the client does not take this type (allowed)",
                ms);
    } else if (result.status != 0 && id == OPEN_URL) {
        Refused(name,
                sent + ", refused with status " + std::to_string(result.status) +
                    ": the server plays the URL itself (allowed)",
                ms);
    } else if (result.status != 0) {
        // For every command other than the two formats and OPEN_URL, a nonzero status fails the
        // step. The session is not marked broken, so the next command is still sent.
        Line(false, name, sent + ", refused: answer status " + std::to_string(result.status), ms);
    } else {
        std::string detail = sent + ", answer status 0";
        // The one command here whose answer must carry a record besides its status, so a status of
        // 0 alone is not enough to pass.
        if (id == OPEN_URL) {
            MmrOpenUrlReply r;
            if (result.payloadLength > 0 && MmrOpenUrlReply::Decode(result.payload, &r)) {
                char caps[16];
                // Printed in hexadecimal because the value is a set of flags. A 32-bit value needs
                // at most 8 digits and the terminator, which fits the buffer.
                std::snprintf(caps, sizeof caps, "%X", r.seekingCapabilities);
                detail += ", reply " + std::to_string(result.payload.size()) +
                          " bytes: " + std::to_string(r.videoWidth) + "x" +
                          std::to_string(r.videoHeight) + ", seeking caps 0x" + caps +
                          ", duration " + std::to_string(r.duration);
            } else {
                detail += ", no reply record";
            }
            // Completeness is judged by the size of the payload, separately from the decoding
            // above, so a reply that is too short fails the step even though the client answered
            // with status 0.
            bool complete = result.payload.size() >= kMmrOpenUrlReplySize;
            Line(complete, name,
                 complete ? detail : detail + " (the 40-byte reply record is missing)", ms);
            return;
        }
        Line(true, name, detail, ms);
    }
}

// Runs the commands one after the other, waiting for each answer, and ends at the first that fails
// or is refused. The whole list yields one step, whose time is the sum of the exchanges so far.
void Check::Scenario(const std::string& step,
                     const std::vector<std::pair<int32_t, std::vector<uint8_t>>>& waited,
                     const std::string& what) {
    if (broken_) {
        Skip(step);
        return;
    }
    double ms = 0;
    for (const auto& [id, payload] : waited) {
        Exchanged e = Exchange(id, payload, kMmrCommandWait);
        ms += e.ms;
        if (e.rc != kMmrOk) {
            Line(false, step, Name(id) + ": " + ExchangeFailure(e, kMmrCommandWait), ms);
            return;
        }
        // Unlike in Command, no refusal is allowed here, whatever the command. It ends this
        // scenario only: broken_ stays false and the next step runs.
        if (e.status != 0) {
            Line(false, step, Name(id) + " refused: answer status " + std::to_string(e.status), ms);
            return;
        }
    }
    Line(true, step, what, ms);
}

// Records the server does not wait for, then one it waits for: the client's answers to
// the first come while the server waits for the last, and must not be taken for its answer.
// The tap sees every answer and requires them in the order of the records.
bool AnsweredInOrder(const std::vector<ReadAnswer>& answers,
                     const std::vector<WrittenRecord>& records, int first, int last,
                     std::string* why) {
    // Pointers into the caller's vector, valid for the length of this call. They keep the order in
    // which the records were written, which is the order the answers must have.
    std::vector<const WrittenRecord*> want;
    for (const WrittenRecord& r : records) {
        if (r.index >= first && r.index <= last)
            want.push_back(&r);
    }
    // The answers to these records: those after the answers to earlier records.
    size_t before = 0;
    // Answers carry no record number, so they are matched by position: one for each earlier
    // record, with DESTROY_PROXY left out. With first = 10 and nine such records before it, the
    // answer to #10 is expected at answers[9]. If an earlier record got no answer, all later
    // positions shift and the comparison fails here.
    for (const WrittenRecord& r : records) {
        if (r.index < first && r.commandId != DESTROY_PROXY)
            ++before;
    }
    for (size_t i = 0; i < want.size(); ++i) {
        const size_t at = before + i;
        if (at >= answers.size()) {
            *why = "record #" + std::to_string(want[i]->index) + " " + Name(want[i]->commandId) +
                   " got no answer";
            return false;
        }
        // Command and session must both agree. Equal neighbours, such as three VIDEO_WINDOW
        // records, cannot be told apart this way; for them the test proves that enough answers
        // came, not which answer belongs to which record.
        if (answers[at].commandId != want[i]->commandId ||
            answers[at].sessionId != want[i]->sessionId) {
            *why = "the answer after the one to #" + std::to_string(want[i]->index - 1) +
                   " names " + Name(answers[at].commandId) + " (session " +
                   std::to_string(answers[at].sessionId) + "), not #" +
                   std::to_string(want[i]->index) + " " + Name(want[i]->commandId);
            return false;
        }
    }
    return true;
}

// The range checked runs from `first` to the record sent here. The caller passes the time already
// spent on its unawaited records, so the step's time covers them too.
void Check::EndWithAwaited(const std::string& step, int32_t id, std::vector<uint8_t> payload,
                           const std::string& label, int first, double ms,
                           const std::string& what) {
    Exchanged e = Exchange(id, payload, kMmrCommandWait);
    ms += e.ms;
    // Tested before the order, because without a good answer to the awaited command the list of
    // answers may still be incomplete and a complaint about order would mislead.
    if (e.rc != kMmrOk || e.status != 0) {
        Line(false, step,
             label + ": " +
                 (e.rc != kMmrOk ? ExchangeFailure(e, kMmrCommandWait)
                                 : "answer status " + std::to_string(e.status)),
             ms);
        return;
    }
    std::string why;
    // No further wait is needed. A client that answers in order has sent the earlier answers
    // before the awaited one, so they have been read by now; one that is absent here is late or
    // lost.
    if (!AnsweredInOrder(tap_->Answers(), tap_->Records(), first, e.record, &why)) {
        Line(false, step, why, ms);
        return;
    }
    Line(true, step, what, ms);
}

// Tests that the server's wait for COLOR_KEY is not ended by the answers to the moves before it,
// and that the client takes several window positions in quick succession.
void Check::WindowMoves() {
    const std::string step = "window moves";
    if (broken_) {
        Skip(step);
        return;
    }
    // A window dragged: three positions without waiting, then a command that waits.
    const int first = tap_->RecordCount() + 1;
    double ms = 0;
    // The positions are (120, 80), (160, 90) and (200, 100) with the size unchanged, so each
    // record differs from the one before it.
    for (int i = 0; i < 3; ++i) {
        Exchanged e = Exchange(VIDEO_WINDOW,
                               VideoWindowPayload(120 + 40 * i, 80 + 10 * i, 320, 240), kMmrNoWait);
        ms += e.ms;
        if (e.rc != kMmrOk) {
            Line(false, step, "VIDEO_WINDOW: " + ExchangeFailure(e, kMmrNoWait), ms);
            return;
        }
    }
    EndWithAwaited(
        step, COLOR_KEY, ColorKeyPayload(16, 0, 16), "COLOR_KEY after three VIDEO_WINDOW", first,
        ms, "three VIDEO_WINDOW moves without waiting, then COLOR_KEY: all answered in order");
}

// Needs the AV connection as well as the channel, since the flush ends with two packets on the AV
// side. It leaves the session paused, which is why Run sends RUN before the seek.
void Check::StaleAnswers() {
    const std::string step = "stale answers";
    if (broken_) {
        Skip(step);
        return;
    }
    // Stop, then pause again: STOP and BEGINFLUSH are not awaited, so their answers are
    // stale by the time the server waits for PAUSE's.
    const int first = tap_->RecordCount() + 1;
    double ms = 0;
    for (int32_t id : {STOP, BEGINFLUSH}) {
        Exchanged e = Exchange(id, {}, kMmrNoWait);
        ms += e.ms;
        if (e.rc != kMmrOk) {
            Line(false, step, Name(id) + ": " + ExchangeFailure(e, kMmrNoWait), ms);
            return;
        }
    }
    tap_->Flush();  // the end of the flush goes on the AV connection after BEGINFLUSH
    for (int32_t type : {AUDIO_END_FLUSH, VIDEO_END_FLUSH}) {
        MmrAvPacket packet;
        packet.header = MmrAvHeader::Control(type);
        // AV packets do not pass through Exchange, so a failed send has to mark the session broken
        // here. Without that, later steps would run into the same dead connection.
        if (server_->SendAVData(&packet, session_) != kMmrOk) {
            broken_ = true;
            Line(false, step, "SendAVData failed: there is no AV data connection", ms);
            return;
        }
    }
    EndWithAwaited(step, PAUSE, {}, "PAUSE after STOP and BEGINFLUSH", first, ms,
                   "STOP and BEGINFLUSH without waiting, then PAUSE: PAUSE got its own answer, "
                   "the two stale ones came before it");
}

// Commands and AV packets alternate here, so the order in which the two connections are written is
// part of what is tested. Run must have restarted playback before this step.
void Check::Seek() {
    const std::string step = "seek (flush)";
    if (broken_) {
        Skip(step);
        return;
    }
    // A seek while running: BEGINFLUSH, the end of the flush on both pins, the new position,
    // then samples from there, the first marked as a discontinuity.
    double ms = 0;
    Exchanged e = Exchange(BEGINFLUSH, {}, kMmrNoWait);
    ms += e.ms;
    if (e.rc != kMmrOk) {
        Line(false, step, "BEGINFLUSH: " + ExchangeFailure(e, kMmrNoWait), ms);
        return;
    }
    // A held BEGINFLUSH would otherwise stay back until SET_POSITIONS is written, and the
    // end-of-flush packets and new samples would leave before the flush had begun.
    tap_->Flush();
    auto t0 = Clock::now();
    // One buffer serves both samples. It is declared outside the loop because the packets only
    // point to it and it must live through each send.
    std::vector<uint8_t> payload(256, 0x5A);
    // The order is essential: both flushes end before the first new sample goes out, so neither
    // sample can be taken for old data that is to be dropped.
    for (int32_t type : {AUDIO_END_FLUSH, VIDEO_END_FLUSH, AUDIO_SAMPLE, VIDEO_SAMPLE}) {
        MmrAvPacket packet;
        if (type == AUDIO_SAMPLE || type == VIDEO_SAMPLE) {
            packet.header.packetType = type;
            packet.header.timesValid = 1;
            packet.header.syncPoint = 1;
            packet.header.discontinuity = 1;
            // Times are in units of 100 ns: 20000000 is 2 s, and the stop time lies 400000 units
            // later, which makes a 40 ms sample. SET_POSITIONS below carries the same start, so
            // samples and position agree.
            packet.header.startTime = 20000000;
            packet.header.stopTime = 20400000;
            packet.header.payloadLength = static_cast<int32_t>(payload.size());
            packet.payload = payload.data();
        } else {
            packet.header = MmrAvHeader::Control(type);
        }
        if (server_->SendAVData(&packet, session_) != kMmrOk) {
            broken_ = true;
            Line(false, step, "SendAVData failed: there is no AV data connection",
                 ms + MsSince(t0));
            return;
        }
    }
    // The step's time is the sum of BEGINFLUSH, the AV packets and SET_POSITIONS. This part is
    // added before the last exchange, which brings its own time.
    ms += MsSince(t0);
    Exchanged pos =
        Exchange(SET_POSITIONS, SetPositionsPayload(20000000, 100000000), kMmrCommandWait);
    ms += pos.ms;
    // The SET_POSITIONS answer is awaited, so both a failed call and a refusal are known here. The
    // unawaited BEGINFLUSH is left to AnswersInOrder.
    if (pos.rc != kMmrOk || pos.status != 0) {
        Line(false, step,
             "SET_POSITIONS: " + (pos.rc != kMmrOk ? ExchangeFailure(pos, kMmrCommandWait)
                                                   : "answer status " + std::to_string(pos.status)),
             ms);
        return;
    }
    Line(true, step,
         "BEGINFLUSH, AUDIO_END_FLUSH and VIDEO_END_FLUSH, samples from 2 s on, SET_POSITIONS "
         "answered",
         ms);
}

// Compares the whole run, not one scenario. It catches what the single steps cannot see, such as a
// lost answer to an unawaited command sent through Command.
void Check::AnswersInOrder() {
    const std::string step = "answers in order";
    // Also after a broken session: it names the record the client lost.
    tap_->Flush();
    auto t0 = Clock::now();
    // The client has a command's wait to answer what the server did not wait for.
    tap_->WaitForAnswers(0, broken_ ? Scaled(1000) : Scaled(kMmrCommandWait));
    // Both lists are read after the wait, whichever way it ended. Its result is not needed: if
    // time ran out, the comparison below finds the first record without an answer and can name it.
    std::vector<WrittenRecord> records = tap_->Records();
    // DESTROY_PROXY is taken out of both lists, so it cannot shift the positions by which records
    // and answers are paired.
    records.erase(
        std::remove_if(records.begin(), records.end(),
                       [](const WrittenRecord& r) { return r.commandId == DESTROY_PROXY; }),
        records.end());
    std::vector<ReadAnswer> answers = tap_->Answers();
    answers.erase(std::remove_if(answers.begin(), answers.end(),
                                 [](const ReadAnswer& a) { return a.commandId == DESTROY_PROXY; }),
                  answers.end());
    const double ms = MsSince(t0);
    // Stops at the first mismatch, because every later pair may be shifted by it. For records A,
    // B, C and answers A, C the report names B.
    for (size_t i = 0; i < records.size(); ++i) {
        const WrittenRecord& r = records[i];
        const std::string what = "record #" + std::to_string(r.index) + " " + Name(r.commandId) +
                                 " (session " + std::to_string(r.sessionId) + ", " +
                                 std::to_string(r.bytes) + " bytes, went " + r.delivery + ")";
        if (i < answers.size() && answers[i].commandId == r.commandId &&
            answers[i].sessionId == r.sessionId)
            continue;
        // Answered later, or never: either way this is the record the client lost its place at.
        bool later = false;
        // Looks past this position to tell a late answer from a lost one. With answers A, C, B the
        // record B turns up later and counts as out of order; with A, C it was not answered at
        // all.
        for (size_t j = i + 1; j < answers.size(); ++j)
            later = later ||
                    (answers[j].commandId == r.commandId && answers[j].sessionId == r.sessionId);
        Line(false, step,
             what + (later ? " was answered out of order" : " was never answered") + "; " +
                 std::to_string(answers.size()) + " answers to " + std::to_string(records.size()) +
                 " records",
             ms);
        return;
    }
    // Reached only when every record has its matching answer, so whatever is left over answers
    // nothing that was sent.
    if (answers.size() > records.size()) {
        Line(false, step,
             std::to_string(answers.size() - records.size()) + " answers more than records written",
             ms);
        return;
    }
    Line(true, step,
         "all " + std::to_string(records.size()) + " records answered in order (" +
             ChunkingName(tap_->chunking()) + " chunking)",
         ms);
}

// Sends av_count packets for each of the two streams. The packets themselves are not answered, so
// this step proves that they could be written, not that the client played them.
void Check::SendAv() {
    const std::string step = "AV data";
    if (broken_) {
        Skip(step);
        return;
    }
    // Sends any channel record still held back, so that commands issued before the samples also
    // reach the channel before them.
    tap_->Flush();
    std::vector<uint8_t> payload(static_cast<size_t>(o_.av_bytes));
    // Cutting to a byte makes the pattern wrap: it starts 7, 38, 69, reaches 255 at index 8 and
    // goes on with 30. Neighbouring bytes differ, unlike in a buffer of one repeated value.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 31 + 7);
    auto t0 = Clock::now();
    // Interleaved as a demultiplexer delivers them: 40 ms video frames, 20 ms audio
    // buffers two at a time.
    for (int32_t i = 0; i < 2 * o_.av_count; ++i) {
        // Even packets are audio and odd ones video, and n counts within each stream. Packet i = 5
        // is video frame 2, running from 80 ms to 120 ms.
        const bool video = i % 2 == 1;
        const int32_t n = i / 2;
        MmrAvPacket packet;
        packet.header.packetType = video ? VIDEO_SAMPLE : AUDIO_SAMPLE;
        packet.header.timesValid = 1;
        // Every tenth video frame is marked as a sync point, beginning with the first, while every
        // audio packet is one.
        packet.header.syncPoint = video ? (n % 10 == 0) : 1;
        // Set on the first packet of both streams, where there is no earlier sample to continue
        // from.
        packet.header.discontinuity = n == 0;
        // The cast comes before the multiplication because a 32-bit product would overflow: the
        // option allows a million packets, and that many steps of 400000 reach about 4e11.
        packet.header.startTime = static_cast<int64_t>(n) * 400000;
        packet.header.stopTime = packet.header.startTime + 400000;
        packet.header.payloadLength = o_.av_bytes;
        packet.payload = payload.data();
        // With no AV connection the first send already fails. The packet number in the message
        // tells that case from a connection that broke later.
        if (server_->SendAVData(&packet, session_) != kMmrOk) {
            broken_ = true;
            Line(false, step,
                 "SendAVData failed at packet " + std::to_string(i + 1) + " of " +
                     std::to_string(2 * o_.av_count) +
                     ": there is no AV data connection (the client never connected its AV "
                     "socket) or it broke",
                 MsSince(t0));
            return;
        }
    }
    double ms = MsSince(t0);
    // Headers are counted too. The factor 2.0 makes the product a double from the start, so large
    // counts and sizes cannot overflow an integer.
    double bytes = 2.0 * o_.av_count * (kMmrAvHeaderSize + static_cast<double>(o_.av_bytes));
    char rate[64];
    // Bytes divided by 1000 and by milliseconds equals millions of bytes per second: 80000 bytes
    // in 2 ms give 40.0. The test for zero avoids a division by zero when no time was measured.
    std::snprintf(rate, sizeof rate, "%.1f MB/s", ms > 0 ? bytes / 1e3 / ms : 0.0);
    av_ok_ = true;
    Line(true, step,
         "sent " + std::to_string(o_.av_count) + " AUDIO_SAMPLE and " +
             std::to_string(o_.av_count) + " VIDEO_SAMPLE packets of " +
             std::to_string(o_.av_bytes) + " bytes, " + rate,
         ms);
}

// Writes two steps, BEGINFLUSH and the end of the flush. If the first breaks the session, the
// second is skipped. Not to be confused with the tap's Flush, which only releases held records.
void Check::Flush() {
    Command(BEGINFLUSH, {}, kMmrNoWait, "no wait");
    const std::string step = "end of flush";
    if (broken_) {
        Skip(step);
        return;
    }
    // BEGINFLUSH was sent without a wait and may still be held back. It has to be on the channel
    // before the packets that end the flush.
    tap_->Flush();
    auto t0 = Clock::now();
    for (int32_t type : {AUDIO_END_FLUSH, VIDEO_END_FLUSH}) {
        MmrAvPacket packet;
        packet.header = MmrAvHeader::Control(type);
        if (server_->SendAVData(&packet, session_) != kMmrOk) {
            broken_ = true;
            Line(false, step, "SendAVData failed: there is no AV data connection", MsSince(t0));
            return;
        }
    }
    Line(true, step, "sent AUDIO_END_FLUSH and VIDEO_END_FLUSH", MsSince(t0));
}

// The only step that waits for a message the client sends on its own account instead of an answer
// to a command.
void Check::EndOfStream() {
    const std::string step = "CLIENT_END_OF_STREAM";
    if (broken_) {
        Skip(step);
        return;
    }
    tap_->Flush();
    // The count is taken before END_OF_STREAM is sent, so a message that comes at once is still
    // seen as new, and one that came earlier in the run does not satisfy the wait.
    int before = 0;
    {
        std::lock_guard<std::mutex> lock(g_events.mu);
        before = g_events.from_client;
    }
    auto t0 = Clock::now();
    MmrAvPacket packet;
    packet.header = MmrAvHeader::Control(END_OF_STREAM);
    if (server_->SendAVData(&packet, session_) != kMmrOk) {
        broken_ = true;
        Line(false, step, "END_OF_STREAM not sent: there is no AV data connection", MsSince(t0));
        return;
    }
    std::unique_lock<std::mutex> lock(g_events.mu);
    // The condition is tested before sleeping and after each wake-up. A message that arrived
    // before this line is therefore not missed, and a session break, which also notifies, does not
    // end the wait as a success.
    bool came = g_events.cv.wait_for(lock, std::chrono::milliseconds(o_.eos_wait_ms),
                                     [&] { return g_events.from_client > before; });
    // Released before printing, so the reader thread can deliver further events while the step is
    // written.
    lock.unlock();
    if (came)
        Line(true, step, "message 16 came after END_OF_STREAM", MsSince(t0));
    else
        Line(false, step,
             "no message 16 within " + std::to_string(o_.eos_wait_ms) + " ms after END_OF_STREAM",
             MsSince(t0));
}

// The steps depend on their order: registration, AV connection, commands, samples, scenarios,
// comparison of all answers, destruction. A failure in one part does not return early, so the
// session is still closed and the verdict printed.
bool Check::Run() {
    {
        std::lock_guard<std::mutex> lock(g_events.mu);
        // Must be set before the server is created. OnEvent compares against it, and the check has
        // to call the server from this same thread for the comparison to hold.
        g_events.sender = std::this_thread::get_id();
    }
    const std::string dir = mmr::os::SessionChannelDirectory();
    if (o_.verbosity > 0) {
        std::fprintf(out_, "link check on %s\n", endpoint_.c_str());
        if (o_.chunking != Chunking::kNone)
            std::fprintf(out_, "chunking: %s%s\n", ChunkingName(o_.chunking),
                         o_.chunking == Chunking::kRandom
                             ? (" (seed " + std::to_string(o_.seed) + ")").c_str()
                             : "");
    }
    report_.endpoint = endpoint_;

    // Registration: channel open and INITIALIZE_PROXY, in the one open of the run.
    MmrProxyReply reply;
    int32_t result = kMmrFailed;
    auto t0 = Clock::now();
    // Failure takes three forms, told apart below: no server at all, a server whose channel did
    // not open, and a server whose channel opened but whose INITIALIZE_PROXY did not succeed.
    server_ = MmrCreateNetworkServerInterface(&session_, &result, &reply);
    double ms = MsSince(t0);
    std::string why;
    if (server_ == nullptr) {
        // The single-instance marker lives in the channel directory, so an unusable
        // directory refuses the server before any channel is tried.
        if (!mmr::os::PrepareSessionChannelDirectory(dir, &why))
            Line(false, "channel", "the channel did not open (" + why + ")", ms);
        else
            Line(false, "INITIALIZE_PROXY",
                 "no network server: another process of this session holds the client link", ms);
    } else if (result != kMmrOk && channels_->OpenFailed(&why)) {
        // The endpoint is missing, refuses the connection, or its directory was refused.
        const std::string prefix = "channel endpoint ";
        // The test asks whether the reason begins with the prefix. If so, the message says that no
        // client listens there; other reasons are passed on as they are.
        Line(false, "channel",
             why.rfind(prefix, 0) == 0 ? "no client listens on " + endpoint_ + " (" + why + ")"
                                       : "the channel did not open (" + why + ")",
             ms);
        // No session was registered and nothing reached a client: the server goes quietly.
        MmrResetProcessStateForTesting();
        // With no server left, the commands, the comparison and the destruction below are all
        // skipped, and the run goes straight to the verdict.
        server_ = nullptr;
    } else if (result != kMmrOk) {
        // The channel did open, so the server is kept. The commands are skipped, but
        // AnswersInOrder can still name the lost record and the session is still destroyed.
        broken_ = true;
        Line(false, "INITIALIZE_PROXY",
             RanOut(ms, Scaled(kMmrCommandWait))
                 ? "no answer within " + std::to_string(Scaled(kMmrCommandWait)) + " ms" +
                       SilenceCause()
                 : "registration refused: the client's answer to INITIALIZE_PROXY was "
                   "not a success (or named another command)",
             ms);
    } else {
        Line(true, "INITIALIZE_PROXY",
             "session " + std::to_string(session_) + ", answer status 0, transport " +
                 std::to_string(reply.TransportNumber()),
             ms);
    }

    if (server_ != nullptr && !broken_) {
        // Installed before the AV connection and the commands, so no end-of-stream message caused
        // by them can arrive without a callback.
        server_->SetEventCallback(&OnEvent, session_);
        t0 = Clock::now();
        int32_t rc = server_->MmrConnectSocket(session_);
        double ms = MsSince(t0);
        // Where the client was told to connect: what a capture of the AV port must name.
        std::string address;
        int32_t port = 0;
        // Written by MmrConnectSocket on this thread, which has returned.
        address = g_hostAddress;
        port = g_avPort.load();
        const std::string where = address + ":" + std::to_string(port);
        // The server waits for the client's connection and reports success either way;
        // a wait that ran to its end means no connection came. The first SendAVData
        // confirms it.
        const uint32_t accept_wait = Scaled(kMmrAcceptWait);
        // A failure here does not set broken_. The commands go over the channel and can still be
        // tested, and the first AV send will show whether the data connection exists.
        if (rc != kMmrOk)
            Line(false, "CONNECT_SOCKET",
                 "MmrConnectSocket failed: no listening socket, or the answer named another "
                 "command",
                 ms);
        else if (RanOut(ms, accept_wait))
            Line(false, "CONNECT_SOCKET",
                 "announced " + where +
                     ", answered, but the client did not connect its AV "
                     "socket within " +
                     std::to_string(accept_wait) + " ms",
                 ms);
        else
            Line(true, "CONNECT_SOCKET",
                 "announced " + where + ", answered, AV connection accepted", ms);
        // Line has just appended the CONNECT_SOCKET step, so it is the last one. This must come
        // before the next step is recorded. A client that was told the address but did not connect
        // has it in the report too.
        if (rc == kMmrOk) {
            report_.steps.back().av_address = address;
            report_.steps.back().av_port = port;
        }

        const std::string wait = std::to_string(Scaled(kMmrCommandWait)) + " ms wait";
        const std::string long_wait = std::to_string(Scaled(kMmrLongWait)) + " ms wait";
        const std::string format_wait =
            std::to_string(o_.format_wait_ms) + " ms wait, bounded by the check";
        // From here on the commands follow a player's start: formats first, then pause and run,
        // then window, sound and position. A refused format does not stop the sequence.
        Command(VIDEO_FORMAT, VideoFormatPayload(&o_.video_subtype), o_.format_wait_ms,
                format_wait.c_str());
        Command(AUDIO_FORMAT, AudioFormatPayload(&o_.audio_subtype), kMmrCommandWait, wait.c_str());
        Command(COLOR_KEY, ColorKeyPayload(16, 0, 16), kMmrCommandWait, wait.c_str());
        Command(PAUSE, {}, kMmrCommandWait, wait.c_str());
        Command(RUN, RunPayload(0), kMmrCommandWait, wait.c_str());
        // The only unawaited record in this opening series. With join chunking it goes out in one
        // write with SET_VOLUME, so the client has to find two records in what it reads.
        Command(VIDEO_WINDOW, VideoWindowPayload(100, 100, 320, 240), kMmrNoWait, "no wait");
        Command(SET_VOLUME, Int32Payload(-1000), kMmrCommandWait, wait.c_str());
        Command(SET_BALANCE, Int32Payload(0), kMmrCommandWait, wait.c_str());
        Command(SET_POSITIONS, SetPositionsPayload(0, 100000000), kMmrCommandWait, wait.c_str());
        // Uses the long wait, since opening a URL may take a client much longer than other
        // commands.
        Command(OPEN_URL, OpenUrlPayload(), kMmrLongWait, long_wait.c_str());
        SendAv();
        Flush();
        // What a player does after the first play: each a step of its own.
        Scenario("pause and run", {{PAUSE, {}}, {RUN, RunPayload(50000000)}},
                 "PAUSE, then RUN with a new start time: both answered with status 0");
        // Goes to both ends of each range, so a client that converts these values to its own scale
        // is tested at the limits. The volume ends at 0 and the balance at full right.
        Scenario("volume and balance",
                 {{SET_VOLUME, Int32Payload(-10000)},
                  {SET_VOLUME, Int32Payload(0)},
                  {SET_BALANCE, Int32Payload(-10000)},
                  {SET_BALANCE, Int32Payload(10000)}},
                 "silence and full volume, left only and right only: all answered with status 0");
        WindowMoves();
        StaleAnswers();
        // The stale-answers step ended with PAUSE after STOP. The seek that follows is meant to
        // happen while running, so playback must be started again first.
        Scenario("run again", {{RUN, RunPayload(90000000)}}, "RUN after the stop: answered");
        Seek();
        EndOfStream();
        // Not awaited, so it may still be held back when this block ends. AnswersInOrder flushes
        // the tap first and then waits for its answer.
        Command(STOP, {}, kMmrNoWait, "no wait");
    }
    // Runs for a broken session too, and before the destruction, while the channel is still open
    // and late answers can still be read.
    if (server_ != nullptr)
        AnswersInOrder();

    if (server_ != nullptr) {
        t0 = Clock::now();
        // From here on server_ may point to a destroyed object. Whether a server still exists is
        // read from the global pointer instead.
        MmrDestroyNetworkServerInterface(session_);
        const double ms = MsSince(t0);
        bool alive = false;
        {
            // The global pointer is read under the lock of the server's interface functions, and
            // the lock is released before the reset below.
            std::lock_guard<std::mutex> lock(MmrInterfaceLock());
            alive = g_networkServer != nullptr;
        }
        if (!alive) {
            Line(true, "DESTROY_PROXY", "session destroyed, channel closed", ms);
        } else {
            // A session the server broke stays counted, so the server keeps its channel
            // and reader; the check is the only user of this process's server and ends it.
            Line(true, "DESTROY_PROXY",
                 "sent; the broken session keeps the server and its channel alive", ms);
            MmrResetProcessStateForTesting();
        }
    }

    // Refused and skipped steps do not count against the run. Only failed ones do.
    report_.passed = report_.failed == 0;
    const size_t steps = report_.steps.size();
    const std::string refused =
        report_.refused > 0 ? ", " + std::to_string(report_.refused) + " refused by the client"
                            : "";
    // The verdict is printed in quiet mode as well, so a quiet run that passes still leaves one
    // line.
    if (report_.passed) {
        std::fprintf(out_, "verdict: PASS (%zu steps%s)\n", steps, refused.c_str());
    } else {
        std::fprintf(out_, "verdict: FAIL (%d of %zu steps failed%s; first: %s)\n", report_.failed,
                     steps, refused.c_str(), report_.cause.c_str());
    }
    std::fflush(out_);
    return report_.passed;
}

}  // namespace

// Reads the arguments from left to right, and a repeated option overrides the earlier one. On an
// error *o may already hold the values read before it, so callers should use it only after kRun.
ParseOutcome ParseLinkCheckOptions(const std::vector<std::string>& args, LinkCheckOptions* o,
                                   std::string* error) {
    // Set before any argument is read, so an option can replace them and a run without these
    // options still offers a type.
    o->video_subtype = DefaultVideoSubtype();
    o->audio_subtype = DefaultAudioSubtype();
    static const char* const kValued[] = {
        "--av-count", "--av-bytes", "--format-wait",   "--eos-wait",      "--wait-scale", "--json",
        "--chunking", "--seed",     "--video-subtype", "--audio-subtype", "--channel-tcp"};
    // Tells options that take a value from unknown ones. A new option with a value must be added
    // to this list as well as to the chain below, or it is reported as unknown.
    auto valued = [](const std::string& f) {
        return std::find(std::begin(kValued), std::end(kValued), f) != std::end(kValued);
    };
    for (size_t i = 0; i < args.size(); ++i) {
        std::string flag = args[i];
        if (flag == "--")
            break;  // the check takes no operands; anything after "--" is ignored
        // Returns at once, so a mistake further along the command line does not hide the help.
        if (flag == "--help" || flag == "-h")
            return ParseOutcome::kHelp;
        if (flag == "--version")
            return ParseOutcome::kVersion;
        if (flag == "-q" || flag == "--quiet") {
            o->verbosity = 0;
            continue;
        }
        if (flag == "-v" || flag == "--verbose") {
            o->verbosity = 2;
            continue;
        }
        // --opt=value and --opt value alike.
        std::string v;
        const size_t eq = flag.find('=');
        // Splits at the first "=", so the value may contain others: --json=a=b writes to the file
        // "a=b". A switch without a value, such as --quiet=1, is refused as unknown.
        if (flag.rfind("--", 0) == 0 && eq != std::string::npos) {
            v = flag.substr(eq + 1);
            flag = flag.substr(0, eq);
            if (!valued(flag)) {
                *error = "unknown option '" + flag + "' (see --help)";
                return ParseOutcome::kError;
            }
        } else if (!valued(flag)) {
            *error = "unknown option '" + flag + "' (see --help)";
            return ParseOutcome::kError;
        } else if (i + 1 >= args.size()) {
            *error = flag + " needs a value";
            return ParseOutcome::kError;
        } else {
            // The next argument is taken as it stands, even if it begins with a dash. That is what
            // lets "--json -" name standard output.
            v = args[++i];
        }
        int64_t n = 0;
        // In this chain a numeric option matches only when its number parses and is in range.
        // Otherwise it falls through to the last branch, which reports the value, so "--seed x"
        // ends there.
        if (flag == "--av-count" && ParseNumber(v, 0, 1000000, &n)) {
            o->av_count = static_cast<int32_t>(n);
        } else if (flag == "--av-bytes" && ParseNumber(v, 0, 16 * 1024 * 1024, &n)) {
            o->av_bytes = static_cast<int32_t>(n);
        } else if (flag == "--format-wait" && ParseNumber(v, 1, 3600000, &n)) {
            o->format_wait_ms = static_cast<uint32_t>(n);
        } else if (flag == "--eos-wait" && ParseNumber(v, 1, 3600000, &n)) {
            o->eos_wait_ms = static_cast<uint32_t>(n);
        } else if (flag == "--seed" && ParseNumber(v, 0, 0xFFFFFFFFll, &n)) {
            o->seed = static_cast<uint32_t>(n);
            // Noted separately because 0 is a valid seed and cannot stand for "not given".
            o->seed_given = true;
        } else if (flag == "--wait-scale") {
            char* end = nullptr;
            double s = std::strtod(v.c_str(), &end);
            // Written as a negated range test so that NaN, which strtod accepts as text, is
            // refused too: all comparisons with NaN are false. A scale of 0 is excluded because it
            // would leave no wait at all.
            if (v.empty() || *end != '\0' || !(s > 0.0 && s <= 1.0)) {
                *error = "--wait-scale needs a factor in (0, 1], got '" + v + "'";
                return ParseOutcome::kError;
            }
            o->wait_scale = s;
        } else if (flag == "--json") {
            if (v.empty()) {
                *error = "--json needs a file name, or - for standard output";
                return ParseOutcome::kError;
            }
            o->json_path = v;
        } else if (flag == "--chunking") {
            if (v == "none")
                o->chunking = Chunking::kNone;
            else if (v == "split")
                o->chunking = Chunking::kSplit;
            else if (v == "join")
                o->chunking = Chunking::kJoin;
            else if (v == "random")
                o->chunking = Chunking::kRandom;
            else {
                *error = "--chunking needs none, split, join or random, got '" + v + "'";
                return ParseOutcome::kError;
            }
        } else if (flag == "--video-subtype" || flag == "--audio-subtype") {
            GUID* g = flag == "--video-subtype" ? &o->video_subtype : &o->audio_subtype;
            if (!ParseSubtype(v, g)) {
                *error = flag + " needs a GUID, a FOURCC or a format tag, got '" + v + "'";
                return ParseOutcome::kError;
            }
            (flag == "--video-subtype" ? o->video_subtype_text : o->audio_subtype_text) = v;
        } else if (flag == "--channel-tcp") {
            std::string host, port;
            // Parsed here only to check the form. The text itself is stored, and RunLinkCheck
            // splits it again without testing the result.
            if (!ParseHostPort(v, &host, &port)) {
                *error = "--channel-tcp needs HOST:PORT, got '" + v + "'";
                return ParseOutcome::kError;
            }
            o->channel_tcp = v;
        } else {
            *error = flag + ": '" + v + "' is out of range";
            return ParseOutcome::kError;
        }
    }
    // Done after the loop because --seed may come after --chunking. The drawn seed is stored in
    // the options, so it is printed and reported and a random run can be repeated with it.
    if (o->chunking == Chunking::kRandom && !o->seed_given)
        o->seed = std::random_device{}();
    return ParseOutcome::kRun;
}

std::string LinkCheckVersion() {
    return std::string("mmr-linkcheck ") + MMR_TOOL_VERSION + " (JSON report schema " +
           std::to_string(kLinkCheckSchemaVersion) + ")\n";
}

// The defaults and limits in this text are typed by hand, so a change to an option or its default
// has to be made here as well.
std::string LinkCheckUsage() {
    return "usage: mmr-linkcheck [options]\n"
           "Checks whether the thin client listening on <channel dir>/MMRVDX (or on\n"
           "--channel-tcp) speaks the client link: registers a session, connects the AV\n"
           "socket, sends every command, AV packets of every type and the scenarios a\n"
           "player makes (pause and run, volume and balance, window moves, stale answers,\n"
           "a seek, end of stream with message 16, a URL open), requires every record to\n"
           "be answered in order, and destroys the session. One line per step, then a\n"
           "verdict; exit 0 pass (refused formats and URLs are allowed and shown as\n"
           "[ no ]), 1 fail, 2 bad options or a JSON file that cannot be written.\n"
           "The channel dir is $MMR_CHANNEL_DIR, else $XDG_RUNTIME_DIR/mmr, else\n"
           "/tmp/mmr-<uid>; the registry is $MMR_REGISTRY, else ~/.config/mmr/registry.reg.\n"
           "Options take their value as --opt VALUE or --opt=VALUE.\n"
           "  --chunking MODE      how records go on the channel: none (one write each,\n"
           "                       the default), split (one byte per write), join (records\n"
           "                       the server does not wait for go out with the next one),\n"
           "                       random (joins and cuts at random; see --seed)\n"
           "  --seed N             seed of --chunking random (default: random, printed)\n"
           "  --video-subtype ST   VIDEO_FORMAT's subtype: a GUID or a FOURCC (default WMV3)\n"
           "  --audio-subtype ST   AUDIO_FORMAT's subtype: a GUID or a format tag (default\n"
           "                       0x0161, WMA v2)\n"
           "  --channel-tcp H:P    the client's channel end listens on TCP H:P (a virtual-\n"
           "                       channel plug-in behind a bridge, mmr-client --channel-tcp)\n"
           "  --av-count N         AUDIO_SAMPLE and VIDEO_SAMPLE packets each (default 10)\n"
           "  --av-bytes B         payload bytes per packet (default 4096)\n"
           "  --format-wait MS     bound on VIDEO_FORMAT's otherwise infinite wait (default 8000)\n"
           "  --eos-wait MS        wait for message 16 after END_OF_STREAM (default 10000)\n"
           "  --wait-scale F       multiply every protocol wait (8 s, 50 s, the 30 s AV\n"
           "                       connection wait) by F in (0, 1], to find a silent client fast\n"
           "  --json FILE          also write the steps and verdict as JSON to FILE (emptied\n"
           "                       first, so a run that dies leaves no old verdict); - writes\n"
           "                       the JSON to standard output and the text to standard error\n"
           "  -q, --quiet          print only failed steps and the verdict\n"
           "  -v, --verbose        also say how each record went on the channel\n"
           "  --version            the version and the JSON schema version\n"
           "  --help               this text\n";
}

// Sets the server's process-wide default options for the length of the run, so two checks must not
// run at the same time in one process. The report may be null when only the verdict matters.
bool RunLinkCheck(const LinkCheckOptions& options, std::FILE* out, LinkCheckReport* report) {
    // Shared because both the channel held by the server and the check use it, and the channel may
    // be closed before the check reads the records.
    auto tap = std::make_shared<ChannelTap>(options.chunking, options.seed);
    std::string host, port;
    // Without the option both strings stay empty, and the empty host makes ObservedChannels use
    // the platform's channel.
    if (!options.channel_tcp.empty())
        ParseHostPort(options.channel_tcp, &host, &port);
    auto channels = std::make_shared<ObservedChannels>(tap, host, port);
    // Used only for messages and the report. The actual open goes through the provider.
    const std::string endpoint = options.channel_tcp.empty()
                                     ? mmr::os::SessionChannelDirectory() + "/" + kMmrChannelName
                                     : "tcp:" + options.channel_tcp;
    MmrServerOptions server;
    server.channels = channels;
    server.waitScale = options.wait_scale;
    // Must come before Run, because the server takes its channels and wait scale from these
    // defaults when it is created there.
    MmrSetDefaultServerOptionsForTesting(&server);
    // Declared after the options and the channels it borrows, so it is destroyed before them.
    Check check(options, out, channels.get(), tap, endpoint);
    const bool passed = check.Run();
    // Cleared before the local options go out of scope, so a server created later in this process
    // does not pick up this run's channels or wait scale.
    MmrSetDefaultServerOptionsForTesting(nullptr);
    if (report != nullptr)
        *report = check.report();
    return passed;
}

}  // namespace mmr::linkcheck

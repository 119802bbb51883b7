/*
 * Runs one AV data connection on its own thread: it connects to the announced address, then reads
 * packets until the connection ends, the link is cancelled or the client stops. Start launches
 * Run, which calls Connect and then ReadPackets; the destructor cancels and joins. A packet passes
 * header checks, payload read, checksum and counters, then goes to the channel's decoders if there
 * are any, else to the JPEG decoder or the end-of-stream hook. Cancel may come from another
 * thread, so the descriptor is shared through fd_ under fd_mu_.
 */
#include "client/av_link.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

#include "client/catalog.h"
#include "client/decode/session_media.h"
#include "client/jpeg_frame.h"
#include "client/payload_checksum.h"
#include "netserver/records.h"

namespace mmr::client {

namespace {

// A server that has announced its port accepts at once; this bounds an unreachable one
// (the server itself gives up after 30 s).
constexpr int kConnectTimeoutMs = 5000;
// Upper bound of one read when a payload is only checksummed; the buffer is allocated once per
// link and reused for its packets.
constexpr size_t kReadChunk = 64 * 1024;

std::string AddressText(uint32_t addr, uint16_t port) {
    char buf[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = addr;
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port);
}

}  // namespace

AvLink::AvLink(ClientCore& core, int channel, int32_t session, uint32_t addr, uint16_t port,
               AvLinkHooks hooks, SessionMedia* media)
    : core_(core),
      channel_(channel),
      session_(session),
      addr_(addr),
      port_(port),
      hooks_(std::move(hooks)),
      media_(media) {}

// Cancel must come before the join, since the thread may be blocked in a read that only the
// shutdown ends. A link that never started has no joinable thread.
AvLink::~AvLink() {
    Cancel();
    if (thread_.joinable())
        thread_.join();
}

bool AvLink::Start(std::string* error) {
    if (core_.StartThread(
            &thread_, [this] { Run(); }, "AV connection", error))
        return true;
    // No thread exists to set this in Run, and an owner polling Done() would otherwise wait
    // forever.
    done_.store(true);
    return false;
}

// The flag is set before the lock is taken. Run publishes the descriptor under the same lock and
// then looks at the flag, so either this call finds fd_ and shuts it down, or Run sees the flag
// and does so itself. During Connect fd_ is still -1, and the cancel takes effect once the
// connection is made.
void AvLink::Cancel() {
    cancelled_.store(true);
    std::lock_guard<std::mutex> lock(fd_mu_);
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}

// Thread body. The local UniqueFd owns the descriptor for the whole run; fd_ is only a borrowed
// copy that lets Cancel reach it.
void AvLink::Run() {
    UniqueFd fd;
    if (Connect(&fd)) {
        {
            std::lock_guard<std::mutex> lock(fd_mu_);
            fd_ = fd.Get();
            // Catches a Cancel that came while the connection was being made. The shut down socket
            // makes the following reads end, so the normal closing path below still runs.
            if (cancelled_.load())
                ::shutdown(fd_, SHUT_RDWR);
        }
        core_.Update([](ClientStats& s) {
            ++s.av_connections;
            ++s.av_open;
        });
        ReadPackets(fd.Get());
        {
            // Withdrawn before the UniqueFd closes the descriptor at the end of this function;
            // otherwise a late Cancel could shut down an unrelated socket that had been given the
            // same number.
            std::lock_guard<std::mutex> lock(fd_mu_);
            fd_ = -1;
        }
        if (media_ != nullptr)
            media_->OnClosed(session_);
        // Balances the increment made after connecting; a link that failed to connect touches
        // neither.
        core_.Update([](ClientStats& s) { --s.av_open; });
        core_.log().Write(JsonLine()
                              .Str("rec", "event")
                              .Str("event", "av_closed")
                              .Int("chan", channel_)
                              .Int("session", session_));
    }
    // Set on both paths, connected or not, and as the last step, after the decoders have heard of
    // the close and the event is logged.
    done_.store(true);
}

// Fills *out only on success. Failures are logged and reported through `fail`; a client stop
// returns false silently, as it is no failure of the connection.
bool AvLink::Connect(UniqueFd* out) {
    const std::string where = AddressText(addr_, port_);
    auto fail = [&](const std::string& why) {
        core_.log().Write(JsonLine()
                              .Str("rec", "event")
                              .Str("event", "av_connect")
                              .Int("chan", channel_)
                              .Int("session", session_)
                              .Str("to", where)
                              .Str("outcome", "failed")
                              .Str("reason", why));
        core_.Notice("AV connection to " + where + " for session " + std::to_string(session_) +
                     " failed: " + why);
        return false;
    };
    // Non-blocking, so that connect returns at once and the wait can be bounded and interrupted by
    // poll.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid())
        return fail("socket: " + ErrnoText(errno));
    // A client that presents bounds what the kernel holds for it too, before it connects
    // (the window is agreed then): else the server's sends fill megabytes of socket buffer
    // before they feel the client stop reading.
    if (const int bytes = core_.config().av_receive_buffer; bytes > 0)
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr_;
    sa.sin_port = htons(port_);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect; other errors are final. A
        // connect that succeeds at once skips the wait altogether.
        if (errno != EINPROGRESS)
            return fail(ErrnoText(errno));
        // Writable once the connection is made or has failed.
        pollfd p[2] = {{fd.Get(), POLLOUT, 0}, {core_.stop_fd(), POLLIN, 0}};
        int n = 0;
        // A signal only restarts the wait, with the full timeout again.
        do {
            n = ::poll(p, 2, kConnectTimeoutMs);
        } while (n < 0 && errno == EINTR);
        if (n == 0)
            return fail("no connection within " + std::to_string(kConnectTimeoutMs) + " ms");
        if (n < 0)
            return fail("poll: " + ErrnoText(errno));
        if (p[1].revents & POLLIN)
            return false;
        // Writable does not mean connected: the outcome is read from SO_ERROR, which is 0 on
        // success and, for example, ECONNREFUSED when nothing listens on the port.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0)
            return fail(ErrnoText(err));
    }
    core_.log().Write(JsonLine()
                          .Str("rec", "event")
                          .Str("event", "av_connect")
                          .Int("chan", channel_)
                          .Int("session", session_)
                          .Str("to", where)
                          .Str("outcome", "connected"));
    *out = std::move(fd);
    return true;
}

// Returning from here, for whatever reason, ends the link; Run then does the closing work. The
// loop handles one whole packet per round, so the stream stays aligned on headers.
void AvLink::ReadPackets(int fd) {
    std::vector<uint8_t> chunk(kReadChunk);
    const std::string where = "AV connection of session " + std::to_string(session_);
    for (;;) {
        // Asked before the header is read, so while reading is held back the data stays in the
        // socket buffers and the server comes to feel it.
        if (!hooks_.may_read(session_, cancelled_))
            return;
        uint8_t raw[kMmrAvHeaderSize];
        size_t got = 0;
        IoResult r = ReadFull(fd, raw, sizeof raw, core_.stop_fd(), &got);
        // End of stream before a header's first byte is the server's regular close, so it is not
        // reported.
        if (r == IoResult::kEof || r == IoResult::kStopped)
            return;
        if (r != IoResult::kOk) {
            // A connection cut in the middle of a header is a broken link, not nonsense.
            core_.Notice(where + " ended after " + std::to_string(got) + " of " +
                         std::to_string(kMmrAvHeaderSize) + " header bytes");
            return;
        }
        MmrAvHeader h = MmrAvHeader::Decode(raw);
        core_.log().Write(JsonLine()
                              .Str("dir", "in")
                              .Str("rec", "av")
                              .Int("chan", channel_)
                              .Int("session", session_)
                              .Int("type", h.packetType)
                              .Str("name", PacketTypeName(h.packetType))
                              .Int("times_valid", h.timesValid)
                              .Int("sync_point", h.syncPoint)
                              .Int("discontinuity", h.discontinuity)
                              .Int("start", h.startTime)
                              .Int("stop", h.stopTime)
                              .Int("length", h.payloadLength));
        // Must precede the counters below, which use the type as an index.
        if (h.packetType < AUDIO_SAMPLE || h.packetType > END_OF_STREAM) {
            core_.Fatal(where + ": unknown packet type " + std::to_string(h.packetType));
            return;
        }
        // Checked while still signed: converted to size_t, a length of -1 would turn into an
        // enormous count. The upper limit also bounds the allocation for samples held whole.
        if (h.payloadLength < 0 || h.payloadLength > kMaxAvPayload) {
            core_.Fatal(where + ": " + PacketTypeName(h.packetType) +
                        " announces an absurd payload length " + std::to_string(h.payloadLength) +
                        " (limit " + std::to_string(kMaxAvPayload) + ")");
            return;
        }
        // Relies on the numbering of the types: from AUDIO_END_FLUSH up to END_OF_STREAM they are
        // pure markers.
        if (h.packetType >= AUDIO_END_FLUSH && h.payloadLength != 0) {
            core_.Fatal(where + ": " + PacketTypeName(h.packetType) + " carries " +
                        std::to_string(h.payloadLength) + " payload bytes, expected none");
            return;
        }
        // JPEG frames are held whole for decoding (bounded above); other payloads stream
        // through the read buffer.
        PayloadChecksum checksum;
        std::vector<uint8_t> frame;
        // With decoding, every sample is held whole for its decoder (JPEG frames included).
        const bool decode = media_ != nullptr && h.payloadLength > 0 &&
                            (h.packetType == VIDEO_SAMPLE || h.packetType == AUDIO_SAMPLE);
        // True for whatever must be held whole, so with decoding it covers audio samples too. The
        // channel is asked about JPEG for each video packet, because a new VIDEO_FORMAT can change
        // the answer.
        const bool jpeg = decode || (h.packetType == VIDEO_SAMPLE && h.payloadLength > 0 &&
                                     hooks_.is_jpeg(session_));
        size_t left = static_cast<size_t>(h.payloadLength);
        if (jpeg) {
            frame.resize(left);
            r = ReadFull(fd, frame.data(), left, core_.stop_fd(), &got);
            if (r == IoResult::kStopped)
                return;
            // `got` holds what arrived before the break: a 1000-byte sample cut after 300 bytes is
            // reported with 700 missing.
            if (r != IoResult::kOk) {
                core_.Notice(
                    where + (decode ? " ended inside a sample, " : " ended inside a JPEG frame, ") +
                    std::to_string(left - got) + " bytes missing");
                return;
            }
            checksum.Add(frame.data(), frame.size());
            left = 0;
        }
        // Reads the rest in pieces of at most one chunk: 150000 bytes take reads of 65536, 65536
        // and 18928. A payload already held whole has left at 0 and skips this.
        while (left > 0) {
            size_t n = std::min(left, chunk.size());
            r = ReadFull(fd, chunk.data(), n, core_.stop_fd(), &got);
            if (r == IoResult::kStopped)
                return;
            if (r != IoResult::kOk) {
                core_.Notice(where + " ended inside a " + PacketTypeName(h.packetType) +
                             " payload, " + std::to_string(left - got) + " bytes missing");
                return;
            }
            checksum.Add(chunk.data(), n);
            left -= n;
        }
        if (h.payloadLength > 0)
            core_.log().Write(JsonLine()
                                  .Str("dir", "in")
                                  .Str("rec", "av_payload")
                                  .Int("chan", channel_)
                                  .Int("session", session_)
                                  .Int("type", h.packetType)
                                  .Int("length", h.payloadLength)
                                  .Hex64("checksum", checksum.Value()));
        // Reached only by packets received completely; one cut off midway is in none of these
        // counts.
        core_.Update([&](ClientStats& s) {
            ++s.packets[h.packetType];
            s.av_bytes += kMmrAvHeaderSize + static_cast<uint64_t>(h.payloadLength);
            if (h.packetType == VIDEO_SAMPLE)
                ++s.frames;
        });
        // With decoders, the end-of-stream hook is handed over instead of called, because buffered
        // samples may still have to play. The callback copies the hook and the session id, so it
        // does not depend on this link staying alive.
        if (media_ != nullptr) {
            bool ok = true;
            if (decode)
                ok = media_->OnSample(session_, h, frame);
            else if (h.packetType == AUDIO_END_FLUSH || h.packetType == VIDEO_END_FLUSH)
                ok = media_->OnEndFlush(session_, h.packetType == VIDEO_END_FLUSH);
            else if (h.packetType == END_OF_STREAM)  // played to the end before message 16
                ok = media_->OnEndOfStream(
                    session_, [end = hooks_.on_end_of_stream, s = session_] { end(s); });
            if (!ok)
                return;  // a sink failed: this session's connection ends, nothing else
        } else if (jpeg) {
            // A frame that fails to decode is logged and counted, and the link goes on reading.
            OnJpegFrame(frame);
        } else if (h.packetType == END_OF_STREAM) {
            hooks_.on_end_of_stream(session_);
        }
    }
}

// Runs on the link thread, between two packets, so a slow decode delays the next read.
void AvLink::OnJpegFrame(const std::vector<uint8_t>& jpeg) {
    // Taken before decoding, so a broken frame uses up a number too and the indexes match the
    // order of arrival.
    const uint64_t index = jpeg_frames_++;
    DecodedFrame frame;
    std::string error;
    JsonLine line;
    line.Str("rec", "jpeg").Int("chan", channel_).Int("session", session_).Uint("frame", index);
    if (!DecodeJpegFrame(jpeg, &frame, &error)) {
        core_.log().Write(line.Str("outcome", "error").Str("cause", error));
        core_.Update([](ClientStats& s) { ++s.jpeg_errors; });
        return;
    }
    line.Str("outcome", "decoded").Int("width", frame.width).Int("height", frame.height);
    const ClientConfig& config = core_.config();
    bool saved = false;
    // With save_every at 10, frames 0, 10 and 20 are written. An empty directory setting turns
    // saving off.
    if (!config.frames_dir.empty() && index % config.save_every == 0) {
        std::string path = config.frames_dir + "/session" + std::to_string(session_) + "-frame" +
                           std::to_string(index) + ".ppm";
        // A failed write is only a notice: the frame still counts as decoded, but not as saved,
        // and its log line has no file name.
        saved = WritePpm(path, frame, &error);
        if (saved)
            line.Str("file", path);
        else
            core_.Notice(error);
    }
    core_.log().Write(line);
    core_.Update([&](ClientStats& s) {
        ++s.jpeg_decoded;
        if (saved)
            ++s.frames_saved;
    });
}

}  // namespace mmr::client

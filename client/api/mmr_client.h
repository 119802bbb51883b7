// The client core as a library: what a thin client (an RDP add-in, or mmr-client) embeds to
// answer the server's commands, follow its AV connections and decode what they carry. It
// needs none of the platform layer's types. One Core serves one channel.
//
// Threads: the embedder pushes channel bytes from any thread; the core frames and handles
// them on a thread of its own, which also writes the answers due at once through the
// embedder's ChannelTransport (late ones and message 16 go from a writer thread), and reads
// each AV connection on one more. The embedder's callbacks run
// on those threads with no core lock held; they may call Stop(), but must not destroy the
// Core. Nothing the core calls may throw into it; what does is caught, ends the channel and
// is reported as a notice. The core leaves process-wide state alone: it sets no signal
// handler and does not touch FFmpeg's log callback (libavcodec may be the embedder's too).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/media_sink.h"
#include "client/transport.h"

#if defined(__GNUC__)
#define MMR_CLIENT_API __attribute__((visibility("default")))
#else
#define MMR_CLIENT_API
#endif

namespace mmr::client {

// How the client answers one command id. The parts combine: a refusal can come late.
struct CommandPolicy {
    bool refuse = false;
    int32_t status = 0;    // the status of a refusal (non-zero)
    int32_t delay_ms = 0;  // the answer goes out this long after the command came
    bool never_answer = false;
    bool drop = false;  // close the channel on receipt, without answering
};

// A VIDEO_FORMAT or AUDIO_FORMAT whose subtype matches is refused with `status`.
struct SubtypeRule {
    std::array<uint8_t, 16> subtype{};  // the GUID in its 16-byte wire form
    int32_t status = 1;
};

// The client's OPEN_URL reply (with decoding, the URL's own figures replace it).
struct OpenUrlReply {
    int32_t width = 640;
    int32_t height = 480;
    uint32_t seeking_caps = 0;
    int64_t duration = 0;  // 100-ns units
};

// Where CONNECT_SOCKET may send the client. Anything else is refused (status 1) with a
// notice naming the address: a server must not be able to aim the client anywhere.
struct AvAddressPolicy {
    // The address of the server the channel runs over (the RDP server), dotted-decimal IPv4;
    // empty when there is none to name.
    std::string server_address;
    bool loopback = true;            // 127.0.0.0/8, for a server on this machine
    bool local_addresses = false;    // every address of this machine's interfaces
    std::vector<std::string> allow;  // more: "A.B.C.D" or "A.B.C.D/BITS"
};

constexpr int32_t kDefaultRefuseStatus = 1;

// The AV socket's receive buffer a client that presents asks for: small, so that what it has
// not presented yet waits in its own jitter buffer and the server feels it stop reading.
constexpr int32_t kDefaultAvReceiveBuffer = 256 * 1024;

struct CoreConfig {
    std::map<int32_t, CommandPolicy> commands;
    std::vector<SubtypeRule> subtypes;
    int32_t transport = 0;  // fourth word of the INITIALIZE_PROXY reply
    OpenUrlReply open_url;
    bool av_connect = true;  // false: answer CONNECT_SOCKET but never connect
    AvAddressPolicy av_addresses;
    // SO_RCVBUF of each AV connection, set before it connects (the kernel then grows it no
    // further); 0: the system's, which loopback autotunes to megabytes.
    int32_t av_receive_buffer = kDefaultAvReceiveBuffer;
    bool end_of_stream = true;           // false: never send message 16, as a client that hangs
    int32_t end_of_stream_delay_ms = 0;  // message 16 this long after the end was presented
    bool pause_stops_reading = false;    // no AV reads between PAUSE and RUN, STOP, BEGINFLUSH
    int32_t freeze_on = 0;  // a command id: once it comes, the client reads nothing more
    // Sessions that open a URL play it for open_url.duration of running time, then get
    // message 16.
    bool play_urls = false;
    std::string log_path;     // JSON lines; empty: none
    std::string frames_dir;   // decoded frames are written here (PPM, or PNG with decode)
    uint32_t save_every = 1;  // of the decoded frames of a session, every n-th is written
    // Decode with libavcodec: formats are accepted only when they decode, every sample is
    // decoded, OPEN_URL is answered from the URL itself.
    bool decode = false;
    bool hash_frames = false;  // with decode: log a hash of every decoded frame (costly)
    // With decode: makes the channel's presentation, which gets every decoded frame after
    // the core's own sinks. Null, or returning null: none.
    std::function<std::unique_ptr<MediaSink>(int channel)> presentation;
};

struct CoreEvents {
    std::function<void(const std::string& text)> notice;    // a line for the operator
    std::function<void(const std::string& line)> log_line;  // every JSON log line
    // The channel has ended (once): the embedder said so, the core refused what the server
    // sent, a drop policy, a failed write, or Stop().
    std::function<void(const std::string& reason)> closed;
};

class MMR_CLIENT_API Core {
public:
    // Null, with the cause in *error, when the log cannot be opened or a thread cannot
    // start. The core owns `transport` and writes through it until it ends.
    static std::unique_ptr<Core> Create(CoreConfig config,
                                        std::unique_ptr<ChannelTransport> transport,
                                        CoreEvents events, std::string* error) noexcept;
    ~Core();  // Stop(), then joins every thread. Never on one of the core's own threads.
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Channel bytes as they came, in chunks of any size, from any thread: copied into a
    // bounded queue that the core's thread reads. Waits while the queue is full, until the
    // core has taken enough or has ended. false once the channel has ended.
    bool PushBytes(const void* data, size_t size) noexcept;
    // The channel has closed: what is queued is still handled, then the channel ends.
    void PushClosed() noexcept;
    // Ends the channel, every AV connection and URL player. What had been pushed when it
    // came is still handled (not answered), unless the client is frozen; later pushes fail.
    // From any thread, including the core's own callbacks (then the threads are joined by
    // the destructor). Idempotent.
    void Stop() noexcept;
    // true once the channel has ended (the closed event has been or is being delivered).
    bool Ended() const noexcept;

    struct Impl;

private:
    explicit Core(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace mmr::client

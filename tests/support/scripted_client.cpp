/*
 * Plays the client end of the link for tests: it listens on a Unix socket, records the commands
 * and AV packets it receives, and answers as the chosen behaviour says. One thread accepts command
 * channels and each channel gets a reader; a CONNECT_SOCKET command makes that reader dial out
 * over TCP and start another reader for the AV stream. The threads share mutex_, which guards the
 * records, connection lists and state flags, and changed_, one condition variable for all waits,
 * so a woken thread rechecks its own condition. The end of a stream is answered on the newest
 * command channel, at a time the behaviour picks.
 */
#include "tests/support/scripted_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "client/catalog.h"
#include "tests/support/blocking_io.h"

namespace mmr::test {

namespace {

// Cap on what a record stores of an AV payload. The rest is still read off the socket and dropped,
// so the packet's real length is in av.payloadLength, not payload.size().
constexpr size_t kKeptPayload = 4096;  // enough for a JPEG's frame header
constexpr size_t kReadChunk = 16384;

}  // namespace

// Held through unique_ptr, so the raw pointers given to threads stay valid when chans_ grows. The
// fd stays open after the reader ends, until the destructor closes it.
struct ScriptedClient::Channel {
    int fd = -1;
    // Replies can come from the channel's reader, an AV reader, the late-answer thread or the
    // test's own thread.
    std::mutex writeLock;
    std::thread reader;
};

// The session comes from the CONNECT_SOCKET command that opened the link and is stamped on the
// records read from it.
struct ScriptedClient::AvLink {
    int fd = -1;
    int32_t session = 0;
    bool parked = false;  // guarded by the client's mutex_: waiting to be allowed to read
    std::thread reader;
};

const char* ClientRecord::Name() const {
    return isCommand ? MmrCommandName(id) : mmr::client::PacketTypeName(id);
}

// A step that fails returns before any thread starts, which is why the destructor tests each
// thread and descriptor before using it. The old socket file goes first, since bind fails on a
// path that exists.
ScriptedClient::ScriptedClient(const std::string& channelDir, ClientBehaviour behaviour)
    : behaviour_(behaviour), path_(channelDir + "/MMRVDX") {
    ::unlink(path_.c_str());
    // AcceptLoop polls without a timeout and a condition variable cannot wake it, so the
    // destructor ends it through this pipe.
    if (::pipe(stop_pipe_) != 0)
        return;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too: the copy below takes size + 1 bytes to include
    // the terminator.
    if (fd < 0 || path_.size() >= sizeof sa.sun_path) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    std::memcpy(sa.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return;
    }
    // Set before the thread starts, because AcceptLoop reads it without a lock.
    listen_fd_ = fd;
    accept_ = std::thread([this] { AcceptLoop(); });
    late_thread_ = std::thread([this] { LateAnswerLoop(); });
}

// Wakes all threads, joins them in the order in which they can create work for one another, and
// closes the connections last. Until then they are only shut down: that unblocks a recv but keeps
// the descriptor number from being reused under a running thread.
ScriptedClient::~ScriptedClient() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Set under the same lock as the shutdown pass: a connection added earlier is shut here,
        // and a later one finds stopping_ set and closes itself.
        stopping_ = true;
        for (auto& ch : chans_)
            ::shutdown(ch->fd, SHUT_RDWR);
        for (auto& link : links_)
            ::shutdown(link->fd, SHUT_RDWR);
    }
    changed_.notify_all();
    if (stop_pipe_[1] >= 0)
        (void)!::write(stop_pipe_[1], "x", 1);
    if (accept_.joinable())
        accept_.join();
    if (late_thread_.joinable())
        late_thread_.join();
    // No thread adds a connection once the accept loop and the channel readers have ended.
    for (size_t i = 0;; ++i) {
        std::thread t;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (i >= chans_.size())
                break;
            // The handle is moved out under the lock but joined outside it, since a channel reader
            // may need mutex_ to finish its last command.
            t = std::move(chans_[i]->reader);
        }
        if (t.joinable())
            t.join();
    }
    // Walked without mutex_: nothing adds links by now, and the readers being joined take that
    // lock themselves.
    for (auto& link : links_) {
        if (link->reader.joinable())
            link->reader.join();
        ::close(link->fd);
    }
    // Closed after the AV readers are joined, because one of them may still be sending an
    // end-of-stream answer on a channel.
    for (auto& ch : chans_)
        ::close(ch->fd);
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
    ::unlink(path_.c_str());
    for (int fd : stop_pipe_)
        if (fd >= 0)
            ::close(fd);
}

void ScriptedClient::AcceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        // Looked at before the listener, so a connection still waiting at shutdown is not
        // accepted.
        if (fds[1].revents != 0)
            return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Testing stopping_ and adding the channel under one lock leaves no gap in which the
        // destructor's shutdown pass could miss it.
        std::lock_guard<std::mutex> hold(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        auto ch = std::make_unique<Channel>();
        ch->fd = fd;
        Channel* raw = ch.get();
        chans_.push_back(std::move(ch));
        raw->reader = std::thread([this, raw] { ChannelLoop(raw); });
    }
}

void ScriptedClient::Add(ClientRecord r) {
    std::lock_guard<std::mutex> hold(mutex_);
    records_.push_back(std::move(r));
    changed_.notify_all();
}

// The lock covers the whole message, so answers from different threads cannot interleave on the
// stream.
void ScriptedClient::Answer(Channel* ch, int32_t id, int32_t session, int32_t status,
                            const std::vector<uint8_t>& payload) {
    const std::vector<uint8_t> bytes = MmrEncodeResultMessage(id, session, status, payload);
    std::lock_guard<std::mutex> hold(ch->writeLock);
    WriteAll(ch->fd, bytes.data(), bytes.size());
}

// Handles one command at a time: header, payload, effect, record, answer. A closed channel or a
// length out of range ends the loop without an answer.
void ScriptedClient::ChannelLoop(Channel* ch) {
    for (;;) {
        uint8_t raw[kMmrCommandHeaderSize];
        if (!ReadAll(ch->fd, raw, sizeof raw))
            return;
        const MmrCommandHeader h = MmrDecodeCommandHeader(raw);
        // Checked before the resize, where a negative length would turn into a huge size_t.
        if (h.payloadLength < 0 || h.payloadLength > kMmrMaxPayload)
            return;
        ClientRecord r;
        r.isCommand = true;
        r.id = h.commandId;
        r.session = h.sessionId;
        r.payload.resize(static_cast<size_t>(h.payloadLength));
        if (!r.payload.empty() && !ReadAll(ch->fd, r.payload.data(), r.payload.size()))
            return;
        std::vector<uint8_t> reply;
        switch (h.commandId) {
            // No notify, as this lets no reader go on; an AV reader meets the flag at its next
            // check before a recv.
            case PAUSE:
                if (behaviour_.stopReadingWhilePaused) {
                    std::lock_guard<std::mutex> hold(mutex_);
                    paused_ = true;
                }
                break;
            // Each of these lifts the pause, so a parked AV reader drains its link again after a
            // stop or flush as well as after RUN.
            case RUN:
            case STOP:
            case BEGINFLUSH: {
                std::lock_guard<std::mutex> hold(mutex_);
                paused_ = false;
                changed_.notify_all();
                break;
            }
            // The one command whose answer carries a payload; for the others reply stays empty.
            case INITIALIZE_PROXY: {
                const MmrProxyReply p = MmrProxyReply::WithTransportNumber(0);
                reply.assign(p.bytes, p.bytes + sizeof p.bytes);
                break;
            }
            case CONNECT_SOCKET: {
                MmrConnectSocketPayload c;
                if (!MmrConnectSocketPayload::Decode(r.payload, &c))
                    break;
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                // Set before connect, because TCP settles its window scaling in the handshake. A
                // small buffer makes the sender block sooner once reading stops.
                if (behaviour_.receiveBuffer > 0)
                    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &behaviour_.receiveBuffer,
                                 sizeof behaviour_.receiveBuffer);
                sockaddr_in sa{};
                sa.sin_family = AF_INET;
                sa.sin_port = htons(static_cast<uint16_t>(c.port));
                ::inet_pton(AF_INET, c.hostAddress.c_str(), &sa.sin_addr);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
                    ::close(fd);
                    break;
                }
                // Taken only after connect, which can block and would hold up the other threads.
                // Shutdown may have begun meanwhile, hence the new look at stopping_.
                std::lock_guard<std::mutex> hold(mutex_);
                if (stopping_) {
                    ::close(fd);  // the destructor shuts only the links it can see
                    break;
                }
                auto link = std::make_unique<AvLink>();
                link->fd = fd;
                link->session = h.sessionId;
                AvLink* rawLink = link.get();
                links_.push_back(std::move(link));
                rawLink->reader = std::thread([this, rawLink] { AvLoop(rawLink); });
                break;
            }
            default:
                break;
        }
        {
            // Recorded before the answer goes out, so a sender that has its answer can count on
            // the record being there.
            std::lock_guard<std::mutex> hold(mutex_);
            records_.push_back(std::move(r));
            changed_.notify_all();
        }
        Answer(ch, h.commandId, h.sessionId, 0, reply);
    }
}

// Call with mutex_ held. The two brakes are independent: RUN does not undo Freeze, and Thaw does
// not lift a pause.
bool ScriptedClient::MayRead() {
    return !frozen_ && !(behaviour_.stopReadingWhilePaused && paused_);
}

// Reads packets until the link ends or the client stops. The header goes into a buffer of its own;
// the payload passes through chunk, of which a record keeps the start.
void ScriptedClient::AvLoop(AvLink* link) {
    const auto started = std::chrono::steady_clock::now();
    uint64_t total = 0;
    std::vector<uint8_t> chunk(kReadChunk);
    // Reads n bytes, keeping the first `keep` of them; false when the link ends.
    auto read = [&](uint8_t* out, size_t n, std::vector<uint8_t>* keep) {
        size_t got = 0;
        while (got < n) {
            {
                // Checked before each recv, not each packet, so a freeze can take hold in the
                // middle of a payload. A recv already under way still completes.
                std::unique_lock<std::mutex> hold(mutex_);
                link->parked = true;
                changed_.notify_all();  // for WaitForReadingStopped
                changed_.wait(hold, [&] { return stopping_ || MayRead(); });
                link->parked = false;
                if (stopping_)
                    return false;
            }
            const size_t want = std::min(n - got, chunk.size());
            const ssize_t r = ::recv(link->fd, out != nullptr ? out + got : chunk.data(), want, 0);
            if (r <= 0)
                return false;
            if (keep != nullptr && keep->size() < kKeptPayload) {
                const uint8_t* from = out != nullptr ? out + got : chunk.data();
                // With receives of 1448 bytes, the first two are kept whole and the third gives
                // 4096 - 2896 = 1200; later ones are skipped.
                const size_t take = std::min(static_cast<size_t>(r), kKeptPayload - keep->size());
                keep->insert(keep->end(), from, from + take);
            }
            got += static_cast<size_t>(r);
            total += static_cast<uint64_t>(r);
            // The due time counts all bytes since the thread started: at 500000 bytes per second,
            // a total of 1000000 is due 2 s after the start. Time spent parked or idle is
            // therefore caught up afterwards.
            if (behaviour_.readBytesPerSecond > 0) {
                // A client that plays at its media's rate takes data no faster than that.
                const auto due =
                    started +
                    std::chrono::microseconds(total * 1000000 /
                                              static_cast<uint64_t>(behaviour_.readBytesPerSecond));
                std::unique_lock<std::mutex> hold(mutex_);
                // The predicate looks at stopping_ alone, so the frequent notifies for other waits
                // do not cut the delay short.
                changed_.wait_until(hold, due, [&] { return stopping_; });
            }
        }
        return true;
    };
    for (;;) {
        uint8_t raw[kMmrAvHeaderSize];
        if (!read(raw, sizeof raw, nullptr))
            return;
        ClientRecord r;
        r.av = MmrAvHeader::Decode(raw);
        r.id = r.av.packetType;
        r.session = link->session;
        if (r.av.payloadLength < 0)
            return;
        if (r.av.payloadLength > 0 &&
            !read(nullptr, static_cast<size_t>(r.av.payloadLength), &r.payload))
            return;
        // Read before the move below hands the record away.
        const bool end = r.id == END_OF_STREAM;
        Add(std::move(r));
        if (end)
            SendEndOfStream(link->session);
    }
}

// Runs on the AV reader's thread, so the delayed and held answers are only queued here and sent
// from elsewhere.
void ScriptedClient::SendEndOfStream(int32_t session) {
    switch (behaviour_.endAnswer) {
        case ClientBehaviour::EndAnswer::Never:
            return;
        case ClientBehaviour::EndAnswer::OnRelease: {
            std::lock_guard<std::mutex> hold(mutex_);
            held_.push_back(session);
            changed_.notify_all();
            return;
        }
        case ClientBehaviour::EndAnswer::Late: {
            std::lock_guard<std::mutex> hold(mutex_);
            // The due time comes first in the pair, so min_element in LateAnswerLoop finds the
            // earliest answer.
            late_.emplace_back(std::chrono::steady_clock::now() +
                                   std::chrono::milliseconds(behaviour_.endAnswerDelayMs),
                               session);
            changed_.notify_all();
            return;
        }
        case ClientBehaviour::EndAnswer::AtOnce:
            break;
    }
    Channel* ch = nullptr;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!chans_.empty())
            ch = chans_.back().get();  // the open channel: a session's commands come on it
    }
    if (ch != nullptr)
        Answer(ch, CLIENT_END_OF_STREAM, session, 0);
}

// Sends queued answers as they fall due. It holds mutex_ except while waiting or sending.
void ScriptedClient::LateAnswerLoop() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
        if (stopping_)
            return;
        if (late_.empty()) {
            changed_.wait(hold);
            continue;
        }
        auto first = std::min_element(late_.begin(), late_.end());
        if (std::chrono::steady_clock::now() < first->first) {
            // A notify can end this wait early, perhaps for a new entry that is due sooner or has
            // moved the vector's storage, so the loop searches afresh and drops the iterator.
            changed_.wait_until(hold, first->first);
            continue;
        }
        // Copied out before erase invalidates the iterator.
        const int32_t session = first->second;
        late_.erase(first);
        Channel* ch = chans_.empty() ? nullptr : chans_.back().get();
        // Released for the send, which may block; stopping_ is tested again at the top of the
        // loop.
        hold.unlock();
        if (ch != nullptr)
            Answer(ch, CLIENT_END_OF_STREAM, session, 0);
        hold.lock();
    }
}

// Takes the whole list in one swap, so no answer is sent twice, then sends outside the lock in the
// order the ends arrived. With no channel open the held answers are dropped.
void ScriptedClient::ReleaseEndAnswers() {
    std::vector<int32_t> held;
    Channel* ch = nullptr;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        held.swap(held_);
        ch = chans_.empty() ? nullptr : chans_.back().get();
    }
    for (int32_t session : held)
        if (ch != nullptr)
            Answer(ch, CLIENT_END_OF_STREAM, session, 0);
}

int ScriptedClient::HeldEndAnswers() {
    std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<int>(held_.size());
}

// Counts the answers held right now; ReleaseEndAnswers sets that back to 0.
bool ScriptedClient::WaitForHeldEndAnswers(int n, int ms) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(ms),
                             [&] { return static_cast<int>(held_.size()) >= n; });
}

// Returns at once, while a reader may still be inside a recv; WaitForReadingStopped tells when one
// has parked.
void ScriptedClient::Freeze() {
    std::lock_guard<std::mutex> hold(mutex_);
    frozen_ = true;
}

void ScriptedClient::Thaw() {
    std::lock_guard<std::mutex> hold(mutex_);
    frozen_ = false;
    changed_.notify_all();
}

bool ScriptedClient::AvReadingStopped() {
    std::lock_guard<std::mutex> hold(mutex_);
    return ReadingStoppedLocked();
}

// Call with mutex_ held. One stopped link is enough. parked alone does not do: after a thaw it
// stays set until the reader wakes, and MayRead rules that moment out.
bool ScriptedClient::ReadingStoppedLocked() {
    for (const auto& link : links_)
        if (link->parked && !MayRead())
            return true;
    return false;
}

bool ScriptedClient::WaitForReadingStopped(int ms) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(ms),
                             [&] { return ReadingStoppedLocked(); });
}

std::vector<ClientRecord> ScriptedClient::Records() {
    std::lock_guard<std::mutex> hold(mutex_);
    return records_;
}

int ScriptedClient::Count(bool command, int32_t id) {
    std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<int>(std::count_if(records_.begin(), records_.end(), [&](const auto& r) {
        return r.isCommand == command && r.id == id;
    }));
}

// Works on the copy from Records, so keep runs without mutex_ and may call back into the client.
std::string ScriptedClient::Sequence(const std::function<bool(const ClientRecord&)>& keep) {
    std::string out;
    for (const ClientRecord& r : Records()) {
        if (!keep(r))
            continue;
        if (!out.empty())
            out += ' ';
        out += r.Name();
    }
    return out;
}

// pred runs with mutex_ held, so it must not call Records, Count or other methods that lock it. It
// is tried before waiting, so a condition already met returns at once.
bool ScriptedClient::WaitFor(const std::function<bool(const std::vector<ClientRecord>&)>& pred,
                             int ms) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return pred(records_); });
}

// Counts from the client's start, not from this call, and is content with more than n.
bool ScriptedClient::WaitForCount(bool command, int32_t id, int n, int ms) {
    return WaitFor(
        [&](const std::vector<ClientRecord>& rs) {
            return std::count_if(rs.begin(), rs.end(), [&](const auto& r) {
                       return r.isCommand == command && r.id == id;
                   }) >= n;
        },
        ms);
}

// Polls the process's own threads every 5 ms until one sleeps in the given system call; tid 0
// accepts any thread. The deadline is tested after a scan, so even ms = 0 looks once.
bool WaitForThreadInSyscall(int number, pid_t tid, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (DIR* tasks = ::opendir("/proc/self/task")) {
            bool blocked = false;
            while (dirent* e = ::readdir(tasks)) {
                if (e->d_name[0] == '.' || (tid != 0 && std::to_string(tid) != e->d_name))
                    continue;
                const std::string base = std::string("/proc/self/task/") + e->d_name;
                std::ifstream stat(base + "/stat");
                std::string line;
                std::getline(stat, line);
                // The thread name in parentheses may itself hold spaces or ')', so the last ')'
                // counts: in "12 (a) b) S 1" the state is two characters after it.
                const size_t paren = line.rfind(')');
                const char state =
                    paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : '?';
                if (state != 'S')
                    continue;
                // For a blocked thread this file begins with the system call's number.
                std::ifstream syscall(base + "/syscall");
                int in = -1;
                syscall >> in;
                if (in == number) {
                    blocked = true;
                    break;
                }
            }
            ::closedir(tasks);
            if (blocked)
                return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace mmr::test

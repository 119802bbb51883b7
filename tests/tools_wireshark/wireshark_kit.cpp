/*
 * Finds tshark and tcpdump, records one TCP port on loopback, and turns tshark's column output
 * into records and counters. A test picks a port with QuietPort, calls Capture::Start before any
 * traffic flows, calls Capture::Stop once the traffic is over, and only then hands the file to
 * DecodeCapture. tcpdump's standard error gathers in err_ across Start and Stop, and both judge
 * success by searching it. Waits on tcpdump run against a steady-clock deadline, and failures come
 * back as text for the test to print.
 */
#include "tests/tools_wireshark/wireshark_kit.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

#include "tests/client/subprocess.h"

// POSIX leaves this declaration to the program. posix_spawn gets it below, so that tcpdump
// inherits the test's environment.
extern char** environ;

namespace mmr::test::wireshark {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kListenMs = 10000;  // tcpdump opening the device
constexpr int kStopMs = 10000;    // tcpdump writing out and ending
constexpr int kTsharkMs = 60000;  // a few MB of capture, sanitizer build included

// Clamped at 0 because poll takes a negative timeout as "wait for ever". The cast truncates, so a
// remainder below 1 ms already counts as expired.
int LeftMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads what there is on `fd` within `ms` into *out; false at end of file.
bool ReadSome(int fd, int ms, std::string* out) {
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll returns true with nothing read: the stream has not ended.
    // Callers therefore have to check their own deadline.
    if (::poll(&p, 1, ms) <= 0)
        return true;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read of 0 means that every write end of the pipe is closed; a read error is treated the
    // same way.
    if (n <= 0)
        return false;
    out->append(buf, static_cast<size_t>(n));
    return true;
}

// Keeps empty fields, so that column and list positions stay true: "a||b" gives three parts. An
// empty text gives no parts at all, which DecodeCapture relies on for frames without an AV packet.
std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    if (text.empty())
        return parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, sep);)
        parts.push_back(part);
    // getline reports no empty part after a final separator, so "a|" would give one part instead
    // of two.
    if (text.back() == sep)
        parts.emplace_back();
    return parts;
}

}  // namespace

std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    // tcpdump lives in sbin, which a plain user's PATH may lack.
    std::string dirs = std::string(path != nullptr ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
    // The first match wins, so the sbin directories appended above are only a fallback. An empty
    // PATH entry means the current directory, as in a shell.
    for (const std::string& dir : Split(dirs, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// pid_ is positive only while a child has not been reaped, so a finished tcpdump is not signalled
// again. The waitpid after SIGKILL keeps it from staying behind as a zombie.
Capture::~Capture() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (err_fd_ >= 0)
        ::close(err_fd_);
}

int QuietPort() {
    // The usual Linux lower bound, used when the file cannot be opened or parsed.
    int low = 32768;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d", &low) != 1)
            low = 32768;
        std::fclose(f);
    }
    // The server binds the next ports when its own is busy: keep those below the range too.
    const int first = 10000, last = std::min(low, 65536) - 64;
    std::random_device seed;
    std::mt19937 rng(seed());
    // With a low bound of 32768, last is 32704, which leaves 63 higher ports before the range
    // starts. The max keeps the distribution valid when last falls below first: a low bound of
    // 1024 gives 960, and the only pick is then 10000.
    std::uniform_int_distribution<int> pick(first, std::max(first, last));
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int port = pick(rng);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address is INADDR_ANY, so the bind also fails when the port is taken on a
        // single local address such as 127.0.0.1.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        // The bind is only a probe. The socket is closed again, so the port was free at this
        // moment but is not reserved for the caller.
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        if (free)
            return port;
    }
    return 0;
}

// Call it once per object, since err_ and err_fd_ are not reset here. *denied is also set when
// tcpdump is missing, not only when it lacks the right to capture.
bool Capture::Start(const std::string& file, int port, std::string* why, bool* denied) {
    *denied = false;
    const std::string tcpdump = FindProgram("tcpdump");
    if (tcpdump.empty()) {
        *why = "tcpdump is not installed";
        *denied = true;
        return false;
    }
    int err[2];
    // With O_CLOEXEC the child keeps just the copy made as its descriptor 2, so the pipe reaches
    // end of file when tcpdump exits.
    if (::pipe2(err, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // -U and --immediate-mode: every packet reaches the file as it comes, so that the
    // capture is complete once tcpdump has ended. -B: room for a burst of large segments.
    const std::string filter = "tcp port " + std::to_string(port);
    std::vector<std::string> args = {
        tcpdump, "-i",    "lo", "-n", "-s",  "0", "-U", "--immediate-mode",
        "-B",    "32768", "-w", file, filter};
    // argv points into the strings of args, which must stay unchanged until the spawn is done.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // The duplicate does not inherit close-on-exec, so it survives into tcpdump as standard error.
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // posix_spawn returns the error number itself, which is why rc and not errno goes to strerror.
    const int rc = posix_spawn(&pid_, tcpdump.c_str(), &fa, nullptr, argv.data(), environ);
    // The parent's write end has to be closed after the spawn, or ReadSome would never see end of
    // file.
    posix_spawn_file_actions_destroy(&fa);
    ::close(err[1]);
    err_fd_ = err[0];
    if (rc != 0) {
        // Keeps Stop and the destructor from signalling a process that was never started.
        pid_ = -1;
        *why = "cannot run " + tcpdump + ": " + std::strerror(rc);
        return false;
    }

    // tcpdump says "listening on lo" once its filter is set on the open device.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kListenMs);
    // Waits in slices of at most 100 ms, so that an early exit is noticed soon. The message may
    // arrive in pieces, hence the search over all the text so far.
    while (err_.find("listening on") == std::string::npos) {
        const bool open = ReadSome(err_fd_, std::min(LeftMs(deadline), 100), &err_);
        int status = 0;
        if (!open || ::waitpid(pid_, &status, WNOHANG) == pid_) {
            // If the condition above already reaped the child, this call returns -1 and nothing is
            // left to do. A 0 means that the pipe closed first and the child still runs, so the
            // blocking wait collects it.
            if (::waitpid(pid_, &status, WNOHANG) == 0)
                ::waitpid(pid_, &status, 0);
            pid_ = -1;
            *why = "tcpdump could not capture: " + err_;
            *denied = err_.find("ermission") != std::string::npos ||
                      err_.find("not permitted") != std::string::npos;
            return false;
        }
        // pid_ stays set on this path, so the destructor kills the silent tcpdump.
        if (LeftMs(deadline) == 0) {
            *why = "tcpdump did not start listening within " + std::to_string(kListenMs) +
                   " ms: " + err_;
            return false;
        }
    }
    return true;
}

bool Capture::Stop(std::string* report) {
    if (pid_ <= 0) {
        *report = "tcpdump is not running";
        return false;
    }
    ::kill(pid_, SIGINT);
    // One deadline covers both draining the pipe and waiting for the exit.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kStopMs);
    // Reads up to end of file, because the packet statistics searched below are printed only after
    // the SIGINT.
    while (ReadSome(err_fd_, std::min(LeftMs(deadline), 100), &err_) && LeftMs(deadline) > 0) {
    }
    int status = 0;
    bool ended = false;
    // The pipe can close shortly before the process can be reaped, so this polls for the exit
    // every 10 ms.
    while (!(ended = ::waitpid(pid_, &status, WNOHANG) == pid_) && LeftMs(deadline) > 0)
        ::poll(nullptr, 0, 10);
    if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    *report = err_;
    if (!ended) {
        *report += "\n(tcpdump did not end within " + std::to_string(kStopMs) + " ms)";
        return false;
    }
    // The leading newline anchors the number: "10 packets dropped by kernel" does not match. If
    // the statistics are missing, the result is false too.
    return err_.find("\n0 packets dropped by kernel") != std::string::npos;
}

Decoded DecodeCapture(const std::string& pcap, int port, const std::string& home,
                      const std::vector<std::string>& prefs) {
    Decoded d;
    const std::string tshark = FindProgram("tshark");
    if (tshark.empty()) {
        d.error = "tshark is not installed";
        return d;
    }
    std::vector<std::string> args = {"-n", "-r", pcap, "-X", "lua_script:" MMR_DISSECTOR};
    if (port != 0)
        args.insert(args.end(), {"-o", "mmr.port:" + std::to_string(port)});
    for (const std::string& p : prefs)
        args.insert(args.end(), {"-o", p});
    // Each frame becomes one tab-separated line, and repeated fields are joined with '|'. A frame
    // that completes two AV packets shows two values in each packet column, such as "1|2".
    args.insert(args.end(), {"-T", "fields", "-E", "occurrence=a", "-E", "aggregator=|"});
    // The order here fixes the col[] indexes below, from 0 for the frame number to 11 for the
    // expert notes. A new field changes the column count checked there as well.
    for (const char* field :
         {"frame.number", "tcp.len", "tcp.segment.count", "mmr.type", "mmr.length", "mmr.start_s",
          "mmr.stop_s", "mmr.sync_point", "mmr.discontinuity", "mmr.jpeg", "image-jfif.identifier",
          "_ws.expert.message"})
        args.insert(args.end(), {"-e", field});
    mmr::client::testing::Subprocess p(tshark, args, {{"HOME", home}, {"XDG_CONFIG_HOME", home}});
    const int rc = p.Wait(kTsharkMs);
    // The error text is searched as well as the exit code, so that a reported Lua error fails the
    // decoding even with exit code 0.
    if (rc != 0 || p.err().find("Lua: ") != std::string::npos) {
        d.error = "tshark exit " + std::to_string(rc) + ": " + p.err();
        return d;
    }

    std::istringstream lines(p.out());
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> col = Split(line, '\t');
        // Split keeps empty columns at the end, so a frame with no AV data still has all 12.
        if (col.size() < 12) {
            d.error = "unexpected tshark line: " + line;
            return d;
        }
        const uint32_t frame = static_cast<uint32_t>(std::strtoul(col[0].c_str(), nullptr, 10));
        for (const std::string& len : Split(col[1], '|'))
            d.largest_segment = std::max<uint32_t>(
                d.largest_segment, static_cast<uint32_t>(std::strtoul(len.c_str(), nullptr, 10)));
        const std::vector<std::string> types = Split(col[3], '|');
        // Counts a frame only if it completed an AV packet from at least two segments. An empty
        // count column parses as 0.
        if (!types.empty() && std::strtoul(col[2].c_str(), nullptr, 10) >= 2)
            ++d.reassembled;
        const std::vector<std::string> lengths = Split(col[4], '|'), starts = Split(col[5], '|'),
                                       stops = Split(col[6], '|'), syncs = Split(col[7], '|'),
                                       discs = Split(col[8], '|');
        // The lists are paired by index. With three types but two start times, the values could
        // land on the wrong packet, so the decoding stops with an error instead.
        if (lengths.size() != types.size() || starts.size() != types.size() ||
            stops.size() != types.size() || syncs.size() != types.size() ||
            discs.size() != types.size()) {
            d.error = "fields of frame " + col[0] + " do not line up: " + line;
            return d;
        }
        for (size_t i = 0; i < types.size(); ++i) {
            DecodedPacket packet;
            packet.frame = frame;
            packet.type = std::atoi(types[i].c_str());
            packet.length = std::atoi(lengths[i].c_str());
            packet.start_s = std::strtod(starts[i].c_str(), nullptr);
            packet.stop_s = std::strtod(stops[i].c_str(), nullptr);
            packet.sync = std::atoi(syncs[i].c_str());
            packet.discontinuity = std::atoi(discs[i].c_str());
            d.packets.push_back(packet);
        }
        d.jpeg_payloads += static_cast<uint32_t>(Split(col[9], '|').size());
        for (const std::string& id : Split(col[10], '|'))
            d.jfif_images += id == "JFIF" ? 1 : 0;
        // rfind with position 0 tests for a prefix, so these texts must match the start of the
        // dissector's expert notes.
        for (const std::string& note : Split(col[11], '|')) {
            d.bad_headers += note.rfind("Not an AV packet header", 0) == 0 ? 1 : 0;
            d.bad_jpegs += note.rfind("JPEG frame is malformed", 0) == 0 ? 1 : 0;
        }
    }
    return d;
}

}  // namespace mmr::test::wireshark

// What the dissector tests share: finding tshark and tcpdump, a bounded tcpdump capture on
// loopback, and tshark's reading of a capture with the dissector, one record per AV packet.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mmr::test::wireshark {

// A program on PATH, as a shell finds it; empty when there is none.
std::string FindProgram(const std::string& name);

// A TCP port that nothing listens on now, below the ephemeral range, so that no connection
// of another test on this machine has it at either end. 0 when none was found.
int QuietPort();

// tcpdump writing a loopback capture of one TCP port to a file. Bounded: Start waits
// at most a few seconds for it to listen, Stop at most a few seconds for it to end, and the
// destructor kills what is left.
class Capture {
public:
    Capture() = default;
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Starts tcpdump and waits until it listens. false with the cause in *why: tcpdump is
    // missing, or may not capture here (its own words), or did not start listening.
    // *denied tells the second case, which a test skips.
    bool Start(const std::string& file, int port, std::string* why, bool* denied);
    // Ends the capture (SIGINT, so that tcpdump writes out what it has) and waits for it.
    // false when it did not end in time or the kernel dropped packets; *report has its
    // closing lines.
    bool Stop(std::string* report);

private:
    pid_t pid_ = -1;
    int err_fd_ = -1;
    std::string err_;
};

// One AV packet as tshark decoded it with the dissector.
struct DecodedPacket {
    uint32_t frame = 0;  // the capture frame that completed it
    int32_t type = -1;
    int32_t length = -1;
    double start_s = 0;
    double stop_s = 0;
    int32_t sync = -1;
    int32_t discontinuity = -1;
};

// What tshark made of a capture.
struct Decoded {
    std::vector<DecodedPacket> packets;  // in stream order
    uint32_t jpeg_payloads = 0;          // payloads shown as JPEG by the dissector
    uint32_t jfif_images = 0;            // of those, images Wireshark's JFIF dissector read
    uint32_t largest_segment = 0;        // largest TCP payload in the capture
    uint32_t reassembled = 0;            // frames whose AV data came from several segments
    uint32_t bad_headers = 0;            // expert notes: not an AV packet header
    uint32_t bad_jpegs = 0;              // expert notes: a malformed JPEG frame
    std::string error;                   // tshark failed or printed a Lua error
};

// Reads `pcap` with tshark and the dissector (AV port `port`, or the dissector's default
// when 0), with `prefs` as extra -o settings; HOME is `home`, so that no personal
// preference changes what the test sees.
Decoded DecodeCapture(const std::string& pcap, int port, const std::string& home,
                      const std::vector<std::string>& prefs = {});

}  // namespace mmr::test::wireshark

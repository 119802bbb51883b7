// The baseline of the Receive -> client latency: the same packets over a plain loopback TCP
// connection with the AV socket's buffers, written as fast as the socket takes them and read
// when the client read them. What is left is what the socket buffers alone hold.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace mmr::bench {

struct RawPacket {
    size_t bytes = 0;    // header and payload
    double read_ms = 0;  // when the client took it, after it took the first one
};

struct RawBaseline {
    std::vector<double> latency;  // per packet, from the start of its write to its header read
    int send_buffer = 0, receive_buffer = 0;  // as the kernel reports them
};

// Empty latencies with *error on failure.
RawBaseline RawSocketLatencies(const std::vector<RawPacket>& packets, std::string* error);

}  // namespace mmr::bench

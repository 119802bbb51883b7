// What the reference client does: the core's policies (client/api/mmr_client.h) and, for the
// mmr-client front end, where it listens and when it ends.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "client/api/mmr_client.h"
#include "netserver/records.h"

namespace mmr::client {

// mmr-client hashes decoded frames unless told not to (--no-frame-hash); an embedding asks.
// It bounds the AV receive buffer only when it presents (main.cpp): reading at machine
// speed, it takes the system's.
struct ClientConfig : CoreConfig {
    // Its server is on this machine: the AV connection may go to any of its addresses.
    ClientConfig() {
        hash_frames = true;
        av_addresses.local_addresses = true;
        av_receive_buffer = 0;
    }
    std::string channel_dir;  // empty: the session's channel directory
    std::string channel_tcp;  // "127.0.0.1:PORT": also listen there (loopback only); empty: no
    bool once = false;        // done once the last session has been destroyed
    bool read_only = false;   // --read-only: JPEG frames are read like other payloads
};

// A subtype GUID in the 16-byte form that SubtypeRule keeps.
inline std::array<uint8_t, 16> GuidBytes(const GUID& g) {
    std::array<uint8_t, 16> b{};
    MmrEncodeGuid(g, b.data());
    return b;
}

}  // namespace mmr::client

// What the reference client does: the core's policies (client/api/mmr_client.h) and, for the
// mmr-client front end, where it listens and when it ends.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "client/api/mmr_client.h"
#include "netserver/records.h"

namespace mmr::client {

struct ClientConfig : CoreConfig {
    std::string channel_dir;  // empty: the session's channel directory
    std::string channel_tcp;  // "127.0.0.1:PORT": also listen there (loopback only); empty: no
    bool once = false;        // done once the last session has been destroyed
};

// A subtype GUID in the 16-byte form that SubtypeRule keeps.
inline std::array<uint8_t, 16> GuidBytes(const GUID& g) {
    std::array<uint8_t, 16> b{};
    MmrEncodeGuid(g, b.data());
    return b;
}

}  // namespace mmr::client

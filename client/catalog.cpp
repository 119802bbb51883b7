/*
 * Classifies command ids and AV packet types by fixed rules, without keeping any state. A name
 * given on the command line is looked up in the shared name table and must then pass
 * IsCatalogCommand, so both directions agree on which ids count.
 */
#include "client/catalog.h"

#include "netserver/records.h"

namespace mmr::client {

bool IsCatalogCommand(int32_t id) {
    // Id 10 and CLIENT_END_OF_STREAM lie inside the range but are cut out; the latter is a message
    // that the client itself sends.
    return id >= RUN && id <= SET_POSITIONS && id != 10 && id != CLIENT_END_OF_STREAM;
}

int32_t FixedPayloadLength(int32_t id) {
    switch (id) {
        case RUN:
            return 8;
        case STOP:
        case PAUSE:
        case BEGINFLUSH:
        case DESTROY_PROXY:
            return 0;
        case VIDEO_WINDOW:
            return 16;
        case SET_VOLUME:
        case SET_BALANCE:
            return 4;
        case CONNECT_SOCKET:
            return static_cast<int32_t>(kMmrConnectSocketSize);
        case COLOR_KEY:
            return 12;
        case INITIALIZE_PROXY:
            return static_cast<int32_t>(kMmrProxyVersionSize);
        case SET_POSITIONS:
            return static_cast<int32_t>(kMmrSetPositionsSize);
        // Ids outside the catalog end here too, so -1 does not prove that the command exists.
        default:
            return -1;
    }
}

bool CommandIdFromName(const std::string& name, int32_t* id) {
    for (int32_t i = kMmrMinMessageId; i <= kMmrMaxMessageId; ++i) {
        const char* n = MmrCommandName(i);
        if (n != nullptr && name == n && IsCatalogCommand(i)) {
            *id = i;
            return true;
        }
    }
    // `*id` keeps its old value when nothing matched.
    return false;
}

const char* CommandNameOrUnknown(int32_t id) {
    const char* n = MmrCommandName(id);
    return n != nullptr ? n : "UNKNOWN";
}

const char* PacketTypeName(int32_t type) {
    switch (type) {
        case AUDIO_SAMPLE:
            return "AUDIO_SAMPLE";
        case VIDEO_SAMPLE:
            return "VIDEO_SAMPLE";
        case AUDIO_END_FLUSH:
            return "AUDIO_END_FLUSH";
        case VIDEO_END_FLUSH:
            return "VIDEO_END_FLUSH";
        case END_OF_STREAM:
            return "END_OF_STREAM";
        default:
            return "UNKNOWN";
    }
}

}  // namespace mmr::client

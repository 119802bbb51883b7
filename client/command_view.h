// Checks a command record from the server and turns it into the fields the client acts on
// and logs. Anything that breaks the record layout is refused with a cause that names it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "client/json_log.h"
#include "netserver/records.h"

namespace mmr::client {

struct CommandView {
    MmrCommandHeader header;
    std::optional<GUID> subtype;                     // VIDEO_FORMAT, AUDIO_FORMAT
    std::optional<MmrConnectSocketPayload> connect;  // CONNECT_SOCKET
    std::optional<MmrSetPositions> positions;        // SET_POSITIONS
};

// Before the payload is read: a catalog id, reserved 0, a non-negative session id and a
// payload length that the command can have. false with the cause in *error.
bool CheckCommandHeader(const MmrCommandHeader& h, std::string* error);

// Decodes the payload (already length-checked by CheckCommandHeader) into *view and adds
// its fields to *line. false with the cause when the payload breaks its record layout.
bool DecodeCommandPayload(const MmrCommandHeader& h, std::span<const uint8_t> payload,
                          CommandView* view, JsonLine* line, std::string* error);

// UTF-16 code units to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace mmr::client

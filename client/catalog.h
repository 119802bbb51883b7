// What the client knows of the command catalog beyond the shared codec: which ids the
// server may send, their payload sizes, and names for the command line.
#pragma once

#include <cstdint>
#include <string>

namespace mmr::client {

// Ids 1..9, 11..15 and 17: the commands a server sends.
bool IsCatalogCommand(int32_t id);

// The fixed payload length of a command, or -1 when it varies (formats, OPEN_URL).
int32_t FixedPayloadLength(int32_t id);

// Command name ("RUN") to id; false for an unknown name.
bool CommandIdFromName(const std::string& name, int32_t* id);

// The catalog name, or "UNKNOWN".
const char* CommandNameOrUnknown(int32_t id);

// AV packet type name, or "UNKNOWN".
const char* PacketTypeName(int32_t type);

}  // namespace mmr::client

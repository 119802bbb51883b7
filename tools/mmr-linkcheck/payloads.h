// Representative payloads for each command the link check sends: the kind a player with a
// WMV file would make the filters send.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/wintypes.h"

namespace mmr::linkcheck {

// 320x240 in a VIDEOINFOHEADER; WMV3 unless another subtype is given.
std::vector<uint8_t> VideoFormatPayload(const GUID* subtype = nullptr);
// Stereo 44.1 kHz in a WAVEFORMATEX; WMA v2 unless another subtype is given.
std::vector<uint8_t> AudioFormatPayload(const GUID* subtype = nullptr);
const GUID& DefaultVideoSubtype();
const GUID& DefaultAudioSubtype();
// A subtype as a user names it: "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (braces optional),
// a FOURCC ("WMV3", "MP4S") or, for audio, a format tag ("0x0161", "1"); both of the latter
// in the standard {XXXXXXXX-0000-0010-8000-00AA00389B71} form.
bool ParseSubtype(const std::string& text, GUID* out);
std::vector<uint8_t> RunPayload(int64_t start);
std::vector<uint8_t> VideoWindowPayload(int32_t left, int32_t top, int32_t width, int32_t height);
std::vector<uint8_t> Int32Payload(int32_t value);
std::vector<uint8_t> ColorKeyPayload(int32_t red, int32_t green, int32_t blue);
std::vector<uint8_t> SetPositionsPayload(int64_t current, int64_t stop);
std::vector<uint8_t> OpenUrlPayload();

}  // namespace mmr::linkcheck

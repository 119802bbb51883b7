// Representative payloads for each command the link check sends: the kind a player with a
// WMV file would make the filters send.
#pragma once

#include <cstdint>
#include <vector>

namespace mmr::linkcheck {

std::vector<uint8_t> VideoFormatPayload();  // WMV3 320x240 in a VIDEOINFOHEADER
std::vector<uint8_t> AudioFormatPayload();  // WMA v2 stereo 44.1 kHz in a WAVEFORMATEX
std::vector<uint8_t> RunPayload(int64_t start);
std::vector<uint8_t> VideoWindowPayload(int32_t left, int32_t top, int32_t width, int32_t height);
std::vector<uint8_t> Int32Payload(int32_t value);
std::vector<uint8_t> ColorKeyPayload(int32_t red, int32_t green, int32_t blue);
std::vector<uint8_t> SetPositionsPayload(int64_t current, int64_t stop);
std::vector<uint8_t> OpenUrlPayload();

}  // namespace mmr::linkcheck

// Class ids and media subtypes the redirection renderer names: its own class, the classes it
// refuses to work with, the JPEG frame subtype it announces, and the compressed video
// subtypes it forwards unchanged.
#pragma once

#include <span>

#include "platform/dshow/dshow.h"

// {B0C6FB96-27D5-4EDF-84DA-55B483189C94}
extern const CLSID CLSID_TaviMMRFilter;
// {4E497FB3-3D78-45EF-A267-F0D5A2C03080}: one baseline JPEG image per sample.
extern const GUID MEDIASUBTYPE_MMRJPEG;

namespace mmr::renderer {

// A filter that must never share a graph with redirection.
inline constexpr CLSID kConflictFilterClsid = {
    0xC5C0DC64, 0x0D5C, 0x4C85, {0xA4, 0xA2, 0x71, 0xCC, 0xD0, 0xDA, 0xB0, 0x46}};
// The URL source filter, which plays the whole URL on the client itself.
inline constexpr CLSID kUrlSourceFilterClsid = {
    0xCA5D5362, 0x6720, 0x4666, {0x84, 0x05, 0x39, 0x28, 0x91, 0x5F, 0x95, 0x71}};

// The compressed video subtypes forwarded to the client, in the order they are tested.
std::span<const GUID> ForwardedVideoSubtypes();
bool IsForwardedVideoSubtype(REFGUID subtype);

}  // namespace mmr::renderer

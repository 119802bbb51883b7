/*
 * Defines the renderer's class id and JPEG subtype, and holds the table of compressed subtypes
 * behind both lookup functions. CheckInputType picks its path by that table: a listed subtype is
 * announced as it is, while YUY2 is announced as JPEG.
 */
#include "renderer/renderer_guids.h"

// The extern declarations in the header give these constants external linkage, which const objects
// lack by default in C++.
const CLSID CLSID_TaviMMRFilter = {
    0xB0C6FB96, 0x27D5, 0x4EDF, {0x84, 0xDA, 0x55, 0xB4, 0x83, 0x18, 0x9C, 0x94}};
const GUID MEDIASUBTYPE_MMRJPEG = {
    0x4E497FB3, 0x3D78, 0x45EF, {0xA2, 0x67, 0xF0, 0xD5, 0xA2, 0xC0, 0x30, 0x80}};

namespace mmr::renderer {
namespace {

// Builds a subtype from a FOURCC, whose first character is the lowest byte: 0x31564D57 holds 57 4D
// 56 31 from the low end, "WMV1".
constexpr GUID Fourcc(DWORD code) {
    return {code, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

constexpr GUID kForwarded[] = {
    {0xE436EB80, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}},  // MPEG1Packet
    {0xE436EB81, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}},  // MPEG1Payload
    {0xE06D8026, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}},  // MPEG2_VIDEO
    Fourcc(0x31564D57),                                                              // WMV1
    Fourcc(0x32564D57),                                                              // WMV2
    Fourcc(0x33564D57),                                                              // WMV3
    Fourcc(0x3234504D),                                                              // MP42
    Fourcc(0x3334504D),                                                              // MP43
    Fourcc(0x5334504D),                                                              // MP4S
    Fourcc(0x3253344D),                                                              // M4S2
    Fourcc(0x3447504D),                                                              // MPG4
    Fourcc(0x3153534D),                                                              // MSS1
};

}  // namespace

std::span<const GUID> ForwardedVideoSubtypes() {
    // The span stays valid after the return, as the array has static storage.
    return kForwarded;
}

bool IsForwardedVideoSubtype(REFGUID subtype) {
    for (const GUID& g : kForwarded) {
        if (IsEqualGUID(g, subtype))
            return true;
    }
    return false;
}

}  // namespace mmr::renderer

// Class ids of the filters in the test module that graph tests load through the registry.
#pragma once

#include "platform/com/wintypes.h"

// A renderer of merit 0x40000002 whose JoinFilterGraph always refuses (as a filter does that
// finds itself unwanted in a graph).
inline constexpr GUID kRefusingRendererClsid = {
    0x7d1a0c01, 0x51e2, 0x4b6f, {0x9a, 0x10, 0x3c, 0x55, 0x0e, 0x21, 0x7b, 0x01}};
// A renderer of merit 0x00900000 (above the Video Renderer's) that joins and takes video.
inline constexpr GUID kPreferredRendererClsid = {
    0x7d1a0c02, 0x51e2, 0x4b6f, {0x9a, 0x10, 0x3c, 0x55, 0x0e, 0x21, 0x7b, 0x01}};
// The same renderer at MERIT_NORMAL.
inline constexpr GUID kNormalRendererClsid = {
    0x7d1a0c03, 0x51e2, 0x4b6f, {0x9a, 0x10, 0x3c, 0x55, 0x0e, 0x21, 0x7b, 0x01}};
// A source filter (MERIT_DO_NOT_USE) whose Load keeps the URL and gives it one video pin.
inline constexpr GUID kUrlSourceClsid = {
    0x7d1a0c04, 0x51e2, 0x4b6f, {0x9a, 0x10, 0x3c, 0x55, 0x0e, 0x21, 0x7b, 0x01}};

// Exported by the module: how often the refusing renderer has refused to join.
using MmrTestJoinRefusalsFn = int (*)();

// Size and layout helpers on VIDEOINFO, BITMAPINFOHEADER and the MPEG format blocks, in both
// builds (the Windows build's headers do not have them all). Include platform/dshow/dshow.h.
#pragma once

#include <cstddef>

#ifndef SIZE_PREHEADER
#define SIZE_PREHEADER (offsetof(VIDEOINFOHEADER, bmiHeader))
#endif
#ifndef SIZE_VIDEOHEADER
#define SIZE_VIDEOHEADER (sizeof(VIDEOINFOHEADER))
#endif
#ifndef SIZE_MASKS
#define SIZE_MASKS (iMASK_COLORS * sizeof(DWORD))
#endif
#ifndef SIZE_PALETTE
#define SIZE_PALETTE (iPALETTE_COLORS * sizeof(RGBQUAD))
#endif
#ifndef HEADER
#define HEADER(pVideoInfo) (&((reinterpret_cast<VIDEOINFOHEADER*>(pVideoInfo))->bmiHeader))
#endif
// Bytes of one row of `bits` bits, rows padded to 32 bits.
#ifndef WIDTHBYTES
#define WIDTHBYTES(bits) (static_cast<DWORD>((((bits) + 31) & (~31)) / 8))
#endif
#ifndef DIBWIDTHBYTES
#define DIBWIDTHBYTES(bi) (WIDTHBYTES(static_cast<DWORD>((bi).biWidth) * (bi).biBitCount))
#endif
// Bytes of the image; a top-down (negative-height) bitmap counts its height's magnitude.
#ifndef DIBSIZE
#define DIBSIZE(bi) \
    (DIBWIDTHBYTES(bi) * static_cast<DWORD>((bi).biHeight < 0 ? -(bi).biHeight : (bi).biHeight))
#endif
#ifndef SIZE_MPEG1VIDEOINFO
#define SIZE_MPEG1VIDEOINFO(pv) (offsetof(MPEG1VIDEOINFO, bSequenceHeader) + (pv)->cbSequenceHeader)
#endif
#ifndef SIZE_MPEG2VIDEOINFO
#define SIZE_MPEG2VIDEOINFO(pv) \
    (offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + (pv)->cbSequenceHeader)
#endif

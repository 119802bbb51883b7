// Host declarations of DirectShow's structs and constants in the platform's layout. Include
// platform/dshow/dshow.h rather than this file.
#pragma once

#ifndef _WIN32

#include "platform/com/unknown.h"
#include "platform/com/wintypes.h"

// The structs below hold these interfaces only as pointers, so forward declarations are enough.
struct IBaseFilter;
struct IFilterGraph;
struct IPin;

// Times: 100-ns units (REFERENCE_TIME) and seconds (REFTIME).
using REFERENCE_TIME = LONGLONG;
using REFTIME = double;

using HEVENT = DWORD_PTR;
using HSEMAPHORE = DWORD_PTR;

using OAFilterState = LONG;
using OAEVENT = LONG_PTR;
using OAHWND = LONG_PTR;
// True is -1 (all bits set) as in OLE automation, so a comparison with TRUE, which is 1, fails;
// test against OAFALSE instead.
#define OATRUE (-1)
#define OAFALSE (0)

// The first character lands in the lowest byte: MAKEFOURCC('Y','U','Y','2') gives 0x32595559,
// which little-endian memory holds as the text "YUY2". Casting to BYTE first keeps a negative char
// from sign-extending over the higher bytes.
#define MAKEFOURCC(a, b, c, d)                                                                    \
    (static_cast<DWORD>(static_cast<BYTE>(a)) | (static_cast<DWORD>(static_cast<BYTE>(b)) << 8) | \
     (static_cast<DWORD>(static_cast<BYTE>(c)) << 16) |                                           \
     (static_cast<DWORD>(static_cast<BYTE>(d)) << 24))

// --- Media types -------------------------------------------------------------------------

struct AM_MEDIA_TYPE {
    GUID majortype;
    GUID subtype;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    // Meaningful only when bFixedSizeSamples is true.
    ULONG lSampleSize;
    // Tells which struct pbFormat points to. Check it, and that cbFormat is large enough for that
    // struct, before casting pbFormat.
    GUID formattype;
    IUnknown* pUnk;  // not used; always null
    ULONG cbFormat;
    BYTE* pbFormat;  // CoTaskMemAlloc block of cbFormat bytes, or null
};

struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    // For RGB a positive height means the rows are stored bottom-up and a negative one top-down,
    // so size arithmetic has to use the magnitude, as DIBSIZE does.
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    // May be 0 for BI_RGB; DIBSIZE computes the size from the dimensions instead.
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    // With a palette depth, 0 means the full table, for example 256 entries at 8 bits.
    DWORD biClrUsed;
    DWORD biClrImportant;
};
using PBITMAPINFOHEADER = BITMAPINFOHEADER*;
using LPBITMAPINFOHEADER = BITMAPINFOHEADER*;

// Blue comes first in memory, so the four bytes read as a little-endian DWORD are 0xXXRRGGBB, with
// rgbReserved on top.
struct RGBQUAD {
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
};

#define BI_RGB 0L
#define BI_RLE8 1L
#define BI_RLE4 2L
// Three DWORD masks, in the order iRED, iGREEN, iBLUE, follow the header.
#define BI_BITFIELDS 3L
#define BI_JPEG 4L
#define BI_PNG 5L

struct VIDEOINFOHEADER {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    // In 100-ns units per frame: 25 frames a second is 400000.
    REFERENCE_TIME AvgTimePerFrame;
    BITMAPINFOHEADER bmiHeader;
};

#define iPALETTE_COLORS 256
#define iMASK_COLORS 3
#define iRED 0
#define iGREEN 1
#define iBLUE 2

struct TRUECOLORINFO {
    DWORD dwBitMasks[iMASK_COLORS];
    RGBQUAD bmiColors[iPALETTE_COLORS];
};

struct VIDEOINFO {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    REFERENCE_TIME AvgTimePerFrame;
    BITMAPINFOHEADER bmiHeader;
    // Three views of the bytes after the header: a palette, the colour masks, or masks followed by
    // a palette. dwBitMasks and TrueColorInfo.dwBitMasks are the same bytes, while the two
    // palettes start 12 bytes apart.
    union {
        RGBQUAD bmiColors[iPALETTE_COLORS];
        DWORD dwBitMasks[iMASK_COLORS];
        TRUECOLORINFO TrueColorInfo;
    };
};

// The first five fields match VIDEOINFOHEADER, but the extra ones push bmiHeader from offset 48 to
// 72. HEADER() casts to VIDEOINFOHEADER and so must not be used on this struct.
struct VIDEOINFOHEADER2 {
    RECT rcSource;
    RECT rcTarget;
    DWORD dwBitRate;
    DWORD dwBitErrorRate;
    REFERENCE_TIME AvgTimePerFrame;
    DWORD dwInterlaceFlags;
    DWORD dwCopyProtectFlags;
    // The shape of the displayed picture, such as 16 by 9, not of a single pixel.
    DWORD dwPictAspectRatioX;
    DWORD dwPictAspectRatioY;
    union {
        DWORD dwControlFlags;
        DWORD dwReserved1;
    };
    DWORD dwReserved2;
    BITMAPINFOHEADER bmiHeader;
};

struct MPEG1VIDEOINFO {
    VIDEOINFOHEADER hdr;
    DWORD dwStartTimeCode;
    DWORD cbSequenceHeader;
    // First byte of a variable-length tail. Size the block with SIZE_MPEG1VIDEOINFO, not sizeof,
    // which counts this element and padding: a 140-byte sequence header makes 96 + 140 = 236
    // bytes.
    BYTE bSequenceHeader[1];
};

struct MPEG2VIDEOINFO {
    VIDEOINFOHEADER2 hdr;
    DWORD dwStartTimeCode;
    // Counts bytes, although the array below is declared in DWORDs; SIZE_MPEG2VIDEOINFO adds it
    // unscaled.
    DWORD cbSequenceHeader;
    DWORD dwProfile;
    DWORD dwLevel;
    DWORD dwFlags;
    DWORD dwSequenceHeader[1];
};

// Packed to 18 bytes as the platform packs it; cbSize extra bytes follow.
#pragma pack(push, 1)
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    // For PCM this is nSamplesPerSec * nBlockAlign: 44100 Hz, 16-bit stereo has a block of 2 * 16
    // / 8 = 4 bytes and a rate of 176400.
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
};
#pragma pack(pop)
using PWAVEFORMATEX = WAVEFORMATEX*;
using LPWAVEFORMATEX = WAVEFORMATEX*;

#define WAVE_FORMAT_UNKNOWN 0x0000
#define WAVE_FORMAT_PCM 1
#define WAVE_FORMAT_IEEE_FLOAT 0x0003
#define WAVE_FORMAT_MPEG 0x0050
#define WAVE_FORMAT_MPEGLAYER3 0x0055
#define WAVE_FORMAT_WMAUDIO2 0x0161
// The actual format is then named by a GUID within the extra bytes, not by this tag.
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

// --- Filters and pins --------------------------------------------------------------------

enum FILTER_STATE { State_Stopped = 0, State_Paused = 1, State_Running = 2 };

enum PIN_DIRECTION { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };

// Counts WCHARs including the terminator, so a name has at most 127.
#define MAX_PIN_NAME 128
#define MAX_FILTER_NAME 128

struct PIN_INFO {
    IBaseFilter* pFilter;  // AddRef'd for the caller
    PIN_DIRECTION dir;
    WCHAR achName[MAX_PIN_NAME];
};

struct FILTER_INFO {
    WCHAR achName[MAX_FILTER_NAME];
    IFilterGraph* pGraph;  // AddRef'd for the caller, or null
};

// Used both for the request and for what the allocator granted, which may differ; RequestBuffers
// therefore checks the granted cbBuffer. It also raises a cbAlign of 0 to 1.
struct ALLOCATOR_PROPERTIES {
    LONG cBuffers;
    LONG cbBuffer;
    LONG cbAlign;
    LONG cbPrefix;
};

// IMemAllocator::GetBuffer flags.
#define AM_GBF_PREVFRAMESKIPPED 1
#define AM_GBF_NOTASYNCPOINT 2
// GetBuffer returns an error instead of blocking when no buffer is free.
#define AM_GBF_NOWAIT 4
#define AM_GBF_NODDSURFACELOCK 8

struct AM_SAMPLE2_PROPERTIES {
    DWORD cbData;
    DWORD dwTypeSpecificFlags;
    DWORD dwSampleFlags;
    LONG lActual;
    // Valid only with AM_SAMPLE_TIMEVALID in dwSampleFlags; tStop needs AM_SAMPLE_STOPVALID as
    // well.
    REFERENCE_TIME tStart;
    REFERENCE_TIME tStop;
    DWORD dwStreamId;
    AM_MEDIA_TYPE* pMediaType;
    BYTE* pbBuffer;
    // Capacity of pbBuffer; lActual is the part of it that holds data.
    LONG cbBuffer;
};

enum tagAM_SAMPLE_PROPERTY_FLAGS {
    AM_SAMPLE_SPLICEPOINT = 0x1,
    AM_SAMPLE_PREROLL = 0x2,
    AM_SAMPLE_DATADISCONTINUITY = 0x4,
    AM_SAMPLE_TYPECHANGED = 0x8,
    AM_SAMPLE_TIMEVALID = 0x10,
    AM_SAMPLE_TIMEDISCONTINUITY = 0x40,
    AM_SAMPLE_FLUSH_ON_PAUSE = 0x80,
    AM_SAMPLE_STOPVALID = 0x100,
    AM_SAMPLE_ENDOFSTREAM = 0x200,
    // This and AM_STREAM_CONTROL are values for dwStreamId, not flag bits; AM_STREAM_CONTROL has
    // the same number as AM_SAMPLE_SPLICEPOINT.
    AM_STREAM_MEDIA = 0,
    AM_STREAM_CONTROL = 1
};

enum QualityMessageType { Famine = 0, Flood = 1 };

struct Quality {
    QualityMessageType Type;
    LONG Proportion;  // 1000 = as fast as wanted
    REFERENCE_TIME Late;
    REFERENCE_TIME TimeStamp;
};

enum AM_FILTER_MISC_FLAGS {
    AM_FILTER_MISC_FLAGS_IS_RENDERER = 0x1,
    AM_FILTER_MISC_FLAGS_IS_SOURCE = 0x2
};

// --- Seeking -----------------------------------------------------------------------------

enum AM_SEEKING_SeekingFlags {
    AM_SEEKING_NoPositioning = 0,
    AM_SEEKING_AbsolutePositioning = 0x1,
    AM_SEEKING_RelativePositioning = 0x2,
    // The low two bits are one field, so 3 is a mode of its own and not absolute plus relative.
    // Mask before comparing: 0x5 & 0x3 is 1, absolute positioning, and the remaining 0x4 asks for
    // a key frame.
    AM_SEEKING_IncrementalPositioning = 0x3,
    AM_SEEKING_PositioningBitsMask = 0x3,
    AM_SEEKING_SeekToKeyFrame = 0x4,
    AM_SEEKING_ReturnTime = 0x8,
    AM_SEEKING_Segment = 0x10,
    AM_SEEKING_NoFlush = 0x20
};

enum AM_SEEKING_SeekingCapabilities {
    AM_SEEKING_CanSeekAbsolute = 0x1,
    AM_SEEKING_CanSeekForwards = 0x2,
    AM_SEEKING_CanSeekBackwards = 0x4,
    AM_SEEKING_CanGetCurrentPos = 0x8,
    AM_SEEKING_CanGetStopPos = 0x10,
    AM_SEEKING_CanGetDuration = 0x20,
    AM_SEEKING_CanPlayBackwards = 0x40,
    AM_SEEKING_CanDoSegments = 0x80,
    AM_SEEKING_Source = 0x100
};

// --- Registration ------------------------------------------------------------------------

#define MERIT_PREFERRED 0x800000
#define MERIT_NORMAL 0x600000
#define MERIT_UNLIKELY 0x400000
// The graph builder tries higher merits first and passes over filters at this value or below,
// which includes both compressor merits.
#define MERIT_DO_NOT_USE 0x200000
#define MERIT_SW_COMPRESSOR 0x100000
#define MERIT_HW_COMPRESSOR 0x100050

struct REGPINTYPES {
    const CLSID* clsMajorType;
    const CLSID* clsMinorType;
};

struct REGPINMEDIUM {
    CLSID clsMedium;
    DWORD dw1;
    DWORD dw2;
};

struct REGFILTERPINS {
    LPWSTR strName;
    BOOL bRendered;
    BOOL bOutput;
    BOOL bZero;
    BOOL bMany;
    const CLSID* clsConnectsToFilter;
    const WCHAR* strConnectsToPin;
    UINT nMediaTypes;
    const REGPINTYPES* lpMediaType;
};

// These bits stand for the four BOOLs of REGFILTERPINS: bZero, bRendered, bMany and bOutput.
#define REG_PINFLAG_B_ZERO 0x1
#define REG_PINFLAG_B_RENDERER 0x2
#define REG_PINFLAG_B_MANY 0x4
#define REG_PINFLAG_B_OUTPUT 0x8

struct REGFILTERPINS2 {
    DWORD dwFlags;  // REG_PINFLAG_*
    UINT cInstances;
    UINT nMediaTypes;
    const REGPINTYPES* lpMediaType;
    UINT nMediums;
    const REGPINMEDIUM* lpMedium;
    const CLSID* clsPinCategory;
};

// dwVersion 1 uses cPins/rgPins, version 2 cPins2/rgPins2.
struct REGFILTER2 {
    DWORD dwVersion;
    DWORD dwMerit;
    // Both arms overlay a count and a pointer, but the array elements differ in type and size.
    // Read dwVersion first, since the wrong arm would misread the pins.
    union {
        struct {
            ULONG cPins;
            const REGFILTERPINS* rgPins;
        };
        struct {
            ULONG cPins2;
            const REGFILTERPINS2* rgPins2;
        };
    };
};

// --- Events ------------------------------------------------------------------------------

#define EC_SYSTEMBASE 0x00
// Codes from here up are for applications' own events.
#define EC_USER 0x8000
#define EC_COMPLETE 0x01
#define EC_USERABORT 0x02
#define EC_ERRORABORT 0x03
#define EC_TIME 0x04
#define EC_REPAINT 0x05
#define EC_STREAM_ERROR_STOPPED 0x06
#define EC_STREAM_ERROR_STILLPLAYING 0x07
#define EC_ERROR_STILLPLAYING 0x08
#define EC_PALETTE_CHANGED 0x09
#define EC_VIDEO_SIZE_CHANGED 0x0A
#define EC_QUALITY_CHANGE 0x0B
#define EC_SHUTTING_DOWN 0x0C
#define EC_CLOCK_CHANGED 0x0D
#define EC_PAUSED 0x0E
#define EC_OPENING_FILE 0x10
#define EC_BUFFERING_DATA 0x11
#define EC_FULLSCREEN_LOST 0x12
#define EC_ACTIVATE 0x13
#define EC_NEED_RESTART 0x14
#define EC_WINDOW_DESTROYED 0x15
#define EC_DISPLAY_CHANGED 0x16
#define EC_STARVATION 0x17
#define EC_OLE_EVENT 0x18
#define EC_NOTIFY_WINDOW 0x19
#define EC_STREAM_CONTROL_STOPPED 0x1A
#define EC_STREAM_CONTROL_STARTED 0x1B
#define EC_END_OF_SEGMENT 0x1C
#define EC_SEGMENT_STARTED 0x1D
#define EC_LENGTH_CHANGED 0x1E
#define EC_DEVICE_LOST 0x1F
#define EC_STEP_COMPLETE 0x24
#define EC_STATE_CHANGE 0x32
#define EC_GRAPH_CHANGED 0x50
#define EC_CLOCK_UNSET 0x51

// IMediaEventEx::SetNotifyFlags
#define AM_MEDIAEVENT_NONOTIFY 0x01

#endif

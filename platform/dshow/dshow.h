// DirectShow as the filters see it: the platform's headers on Windows; on the host our own
// declarations of the same structs, constants, interfaces and GUIDs in the platform's shape,
// so one filter source builds in both.
#pragma once

#include "platform/com/cunknown.h"
#include "platform/com/hresult.h"
#include "platform/com/unknown.h"
#include "platform/com/wintypes.h"

#ifdef _WIN32
#include <windows.h>
#include <mmreg.h>
#include <dshow.h>
#include <dvdmedia.h>
#include <uuids.h>

// Subtypes the platform's headers and import libraries leave out; defined in this folder.
#define MMR_GUID(name, ...)
#define MMR_GUID_WIN32(name, ...) extern "C" const GUID name;
#include "platform/dshow/guids.inc"
#undef MMR_GUID_WIN32
#undef MMR_GUID
#else

#include "platform/dshow/dshow_types.h"
#include "platform/dshow/dshow_interfaces.h"

#define MMR_GUID(name, ...) extern "C" const GUID name;
#include "platform/dshow/guids.inc"
#undef MMR_GUID

#define MEDIATYPE_NULL GUID_NULL
#define MEDIASUBTYPE_NULL GUID_NULL
#define FORMAT_MPEG2Video FORMAT_MPEG2_VIDEO
#endif

#include "platform/dshow/video_macros.h"

#include "renderer/renderer_setup.h"

#include "renderer/renderer_guids.h"

const WCHAR g_wszTaviMMRFilterName[] = MMR_WIDE("Tavi Multimedia Redirection Filter");

namespace {

// Every pin takes its major type with any subtype.
const AMOVIESETUP_MEDIATYPE kVideoType = {&MEDIATYPE_Video, &MEDIASUBTYPE_NULL};
const AMOVIESETUP_MEDIATYPE kAudioType = {&MEDIATYPE_Audio, &MEDIASUBTYPE_NULL};

WCHAR g_videoPinName[] = MMR_WIDE("Video Input");
WCHAR g_audioPinName[] = MMR_WIDE("Audio Input");
WCHAR g_outputPinName[] = MMR_WIDE("Output");

const AMOVIESETUP_PIN kPins[] = {
    // name, rendered, output, zero, many, connects to filter, connects to pin, types
    {g_videoPinName, FALSE, FALSE, FALSE, FALSE, &CLSID_NULL, MMR_WIDE(""), 1, &kVideoType},
    {g_audioPinName, TRUE, FALSE, FALSE, FALSE, &CLSID_NULL, MMR_WIDE("Output"), 1, &kAudioType},
    {g_outputPinName, FALSE, TRUE, TRUE, FALSE, &CLSID_NULL, MMR_WIDE(""), 1, &kVideoType},
};

}  // namespace

const AMOVIESETUP_FILTER g_sudTaviMMRFilter = {&CLSID_TaviMMRFilter, g_wszTaviMMRFilterName,
                                               kTaviMMRFilterMerit, 3, kPins};

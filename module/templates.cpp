// The module's factory table and the filters' registration data.
#include "module/factories.h"
#include "module/module.h"
#include "platform/dshow/dshow.h"

namespace mmr::module {
namespace {

const AMOVIESETUP_MEDIATYPE kVideoType = {&MEDIATYPE_Video, &MEDIASUBTYPE_NULL};
const AMOVIESETUP_MEDIATYPE kAudioType = {&MEDIATYPE_Audio, &MEDIASUBTYPE_NULL};

// The pin names describe the filters to the mapper; the filters' own pins carry theirs.
const AMOVIESETUP_PIN kRendererPins[] = {
    {const_cast<LPWSTR>(MMR_WIDE("Video Input")), FALSE, FALSE, FALSE, FALSE, &CLSID_NULL,
     MMR_WIDE(""), 1, &kVideoType},
    {const_cast<LPWSTR>(MMR_WIDE("Audio Input")), TRUE, FALSE, FALSE, FALSE, &CLSID_NULL,
     MMR_WIDE("Output"), 1, &kAudioType},
    {const_cast<LPWSTR>(MMR_WIDE("Output")), FALSE, TRUE, TRUE, FALSE, &CLSID_NULL, MMR_WIDE(""), 1,
     &kVideoType},
};
const AMOVIESETUP_PIN kSourcePins[] = {
    {const_cast<LPWSTR>(MMR_WIDE("Output")), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1,
     &kVideoType},
};

}  // namespace

const AMOVIESETUP_FILTER kRendererSetup = {&kRendererClsid,
                                           MMR_WIDE("Tavi Multimedia Redirection Filter"),
                                           kRendererMerit, 3, kRendererPins};
const AMOVIESETUP_FILTER kSourceSetup = {&kSourceClsid,
                                         MMR_WIDE("Tavi Multimedia Redirection Source Filter"),
                                         kSourceMerit, 1, kSourcePins};

}  // namespace mmr::module

CFactoryTemplate g_Templates[] = {
    {MMR_WIDE("Tavi Multimedia Redirection Filter"), &mmr::module::kRendererClsid,
     mmr::module::CreateRenderer, nullptr, &mmr::module::kRendererSetup},
    {MMR_WIDE("Tavi Multimedia Redirection Source Filter"), &mmr::module::kSourceClsid,
     mmr::module::CreateSource, nullptr, &mmr::module::kSourceSetup},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

/*
 * Holds the constant records that describe the source filter for registration: the filter record
 * points to its one pin record, which points to one media type.
 */
#include "srcfilter/src_setup.h"

#include "srcfilter/src_filter.h"

namespace mmr::src {
namespace {

// MEDIASUBTYPE_NULL names no particular subtype, so the pin is described as giving video in
// general.
const AMOVIESETUP_MEDIATYPE kOutputType = {&MEDIATYPE_Video, &MEDIASUBTYPE_NULL};

const AMOVIESETUP_PIN kOutputPin = {
    const_cast<LPWSTR>(MMR_WIDE("Output")),
    FALSE,  // rendered
    TRUE,   // output
    FALSE,  // zero
    FALSE,  // many
    &CLSID_NULL,
    nullptr,  // connects to pin
    1,
    &kOutputType,
};

}  // namespace

const WCHAR kSrcFilterName[] = MMR_WIDE("Tavi Multimedia Redirection Source Filter");

const AMOVIESETUP_FILTER kSrcFilterSetup = {&CLSID_TaviMMRSrcFilter, kSrcFilterName,
                                            kSrcFilterMerit, 1, &kOutputPin};

const ProtocolEntry kSrcProtocolEntries[5] = {
    {"FTP", ".mpg"}, {"HTTP", ".mpg"}, {"FTP", ".mpeg"}, {"HTTP", ".mpeg"}, {"qvmc", nullptr},
};

const char kSrcFilterClsidText[] = "{ca5d5362-6720-4666-8405-3928915f9571}";

}  // namespace mmr::src

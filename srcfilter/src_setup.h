// What registration needs to know about the URL source filter: its name, merit and pin for
// the filter mapper, and the protocol entries under HKEY_CLASSES_ROOT that make DirectShow
// pick it as the source filter of a URL.
#pragma once

#include "platform/baseclasses/setup.h"

namespace mmr::src {

extern const WCHAR kSrcFilterName[];         // "Tavi Multimedia Redirection Source Filter"
constexpr DWORD kSrcFilterMerit = 0x200000;  // MERIT_DO_NOT_USE: only the protocol entries
extern const AMOVIESETUP_FILTER kSrcFilterSetup;

// One protocol entry: "<protocol>\Extensions", value <extension>, or "<protocol>", value
// "Source Filter" when the extension is null; the data is the filter's class id text.
struct ProtocolEntry {
    const char* protocol;
    const char* extension;
};
// In the order registration writes them.
extern const ProtocolEntry kSrcProtocolEntries[5];
// "{ca5d5362-6720-4666-8405-3928915f9571}": lower case, in braces.
extern const char kSrcFilterClsidText[];

}  // namespace mmr::src

// UTF-16 text helpers: the platform's lstrlenW (ours on the host) and our own conversions
// between UTF-16 and narrow (UTF-8) text, the same in both builds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/com/wintypes.h"

#ifndef _WIN32
// Characters before the terminator; 0 for null.
extern "C" int WINAPI lstrlenW(LPCWSTR lpString);
#endif

using MmrWString = std::basic_string<WCHAR>;
using MmrWStringView = std::basic_string_view<WCHAR>;

// Whole-string conversions; false (and an empty result) for a lone surrogate or malformed
// UTF-8, overlong forms and encoded surrogates included.
bool MmrWideToUtf8(MmrWStringView text, std::string* out);
bool MmrUtf8ToWide(std::string_view text, MmrWString* out);

// Shaped as the C run time's wcstombs/mbstowcs over UTF-16 and UTF-8. The source ends at its
// terminator. With a null dst nothing is written and the full length (without terminator)
// is returned. Otherwise at most n units are written, never a partial character, and the
// terminator only if it fits; the return is the number written without the terminator.
// An unconvertible source gives static_cast<size_t>(-1).
size_t MmrWcsToMbs(char* dst, const WCHAR* src, size_t n);
size_t MmrMbsToWcs(WCHAR* dst, const char* src, size_t n);

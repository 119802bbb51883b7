// GUIDs as text: the RPC run time's lower-case form without braces (UuidToStringA,
// UuidFromStringA, RpcStringFreeA), COM's braced upper-case form (StringFromGUID2), and our
// own helpers over both that either build may call.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/hresult.h"
#include "platform/com/wintypes.h"

#ifdef _WIN32
#include <rpc.h>
#else
using UUID = GUID;
using RPC_STATUS = LONG;
using RPC_CSTR = unsigned char*;
#define RPC_ENTRY
#define RPC_S_OK 0
#define RPC_S_OUT_OF_MEMORY 14
#define RPC_S_INVALID_ARG 87
#define RPC_S_INVALID_STRING_UUID 1705

// Writes "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (lower case, no braces) into a new string the
// caller frees with RpcStringFreeA. A null Uuid is the nil UUID.
extern "C" RPC_STATUS RPC_ENTRY UuidToStringA(const UUID* Uuid, RPC_CSTR* StringUuid);
// Parses exactly the 36-character form above, either case; braces and anything else are
// RPC_S_INVALID_STRING_UUID. A null string gives the nil UUID.
extern "C" RPC_STATUS RPC_ENTRY UuidFromStringA(RPC_CSTR StringUuid, UUID* Uuid);
// Frees a string from UuidToStringA and sets *String to null.
extern "C" RPC_STATUS RPC_ENTRY RpcStringFreeA(RPC_CSTR* String);

// Writes "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" and its terminator; returns the characters
// written including the terminator, or 0 when cchMax is below 39.
extern "C" int STDAPICALLTYPE StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// The braced form in a new CoTaskMemAlloc string.
STDAPI StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
#endif

// The value of one hex digit of either case; -1 for any other character.
int MmrHexDigitValue(char c);

// The RPC form: lower case, no braces.
std::string MmrGuidToString(REFGUID guid);
// The COM form: upper case, in braces.
std::string MmrGuidToBracedString(REFGUID guid);
// Accepts the 36-character form with or without one pair of enclosing braces, hex digits of
// either case; refuses everything else (a lone brace, spaces, wrong length or separators).
bool MmrGuidFromString(std::string_view text, GUID* guid);

// BSTR, the length-prefixed automation string: the platform's on Windows, ours on the host
// with the same layout (a 32-bit byte count before the characters, a terminator after).
#pragma once

#include "platform/com/wintypes.h"

#ifdef _WIN32
#include <oleauto.h>
#else
// Copies up to the terminator; null gives null.
extern "C" BSTR STDAPICALLTYPE SysAllocString(const OLECHAR* psz);
// Copies ui characters, or leaves them zeroed when strIn is null; embedded nulls are kept.
extern "C" BSTR STDAPICALLTYPE SysAllocStringLen(const OLECHAR* strIn, UINT ui);
// The length in characters; 0 for null.
extern "C" UINT STDAPICALLTYPE SysStringLen(BSTR pbstr);
// The length in bytes; 0 for null.
extern "C" UINT STDAPICALLTYPE SysStringByteLen(BSTR bstr);
// Null is accepted and ignored.
extern "C" void STDAPICALLTYPE SysFreeString(BSTR bstrString);
#endif

// What the test COM module serves: one class whose objects answer IPersist with the class
// id, may be aggregated, and count themselves.
#pragma once

#include "platform/com/unknown.h"

// {6D1C51E8-0B7A-4B9E-9A3F-2C11A0E1B001}
inline constexpr CLSID kTestModuleClsid = {
    0x6d1c51e8, 0x0b7a, 0x4b9e, {0x9a, 0x3f, 0x2c, 0x11, 0xa0, 0xe1, 0xb0, 0x01}};
// Registered to the test module too, but the module does not serve it.
// {6D1C51E8-0B7A-4B9E-9A3F-2C11A0E1B002}
inline constexpr CLSID kRefusedClsid = {
    0x6d1c51e8, 0x0b7a, 0x4b9e, {0x9a, 0x3f, 0x2c, 0x11, 0xa0, 0xe1, 0xb0, 0x02}};

// Exported by the module: objects alive, the module's own file name as the module
// information adapter reports it there, and its debugger output.
extern "C" using TestModuleObjectsFn = long(*)();
extern "C" using TestModuleFileNameFn = int(*)(char* buf, int size);
extern "C" using TestModuleDebugOutputFn = void(*)(const char* text);

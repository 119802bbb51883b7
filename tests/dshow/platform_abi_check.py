#!/usr/bin/env python3
"""Checks the host declarations against the Windows build's own headers.

For every interface in platform/dshow/dshow_interfaces.h and platform/com/unknown.h:
each declared method must override a platform method of the same signature, the
interface must have no methods we lack, and every method must sit in the same vtable
slot. For the fixed-layout structs: size and field offsets must match (pointer-bearing
structs: same field order). For the HRESULT and DirectShow constants: same values. For
the GUIDs of guids.inc that the platform's headers define under INITGUID: the same bytes.

usage: platform_abi_check.py <repo> <host c++> <mingw c++> <work dir>
"""
import os
import re
import struct
import subprocess
import sys

WIN_INCLUDES = """#include <windows.h>
#include <olectl.h>
#include <mmreg.h>
#include <dshow.h>
#include <dvdmedia.h>
#include <vfwmsgs.h>
#include <cstddef>
#include <type_traits>
"""
HOST_INCLUDES = """#include "platform/com/activation.h"
#include "platform/dshow/dshow.h"
#include <cstddef>
"""

# Field lists of the structs whose layout filter code or wire records rely on.
STRUCTS = {
    "AM_MEDIA_TYPE": "majortype subtype bFixedSizeSamples bTemporalCompression lSampleSize "
                     "formattype pUnk cbFormat pbFormat",
    "BITMAPINFOHEADER": "biSize biWidth biHeight biPlanes biBitCount biCompression "
                        "biSizeImage biXPelsPerMeter biYPelsPerMeter biClrUsed biClrImportant",
    "RGBQUAD": "rgbBlue rgbGreen rgbRed rgbReserved",
    "TRUECOLORINFO": "dwBitMasks bmiColors",
    "VIDEOINFOHEADER": "rcSource rcTarget dwBitRate dwBitErrorRate AvgTimePerFrame bmiHeader",
    "VIDEOINFO": "rcSource rcTarget dwBitRate dwBitErrorRate AvgTimePerFrame bmiHeader "
                 "bmiColors dwBitMasks TrueColorInfo",
    "VIDEOINFOHEADER2": "rcSource rcTarget dwBitRate dwBitErrorRate AvgTimePerFrame "
                        "dwInterlaceFlags dwCopyProtectFlags dwPictAspectRatioX "
                        "dwPictAspectRatioY dwControlFlags dwReserved1 dwReserved2 bmiHeader",
    "MPEG1VIDEOINFO": "hdr dwStartTimeCode cbSequenceHeader bSequenceHeader",
    "MPEG2VIDEOINFO": "hdr dwStartTimeCode cbSequenceHeader dwProfile dwLevel dwFlags "
                      "dwSequenceHeader",
    "WAVEFORMATEX": "wFormatTag nChannels nSamplesPerSec nAvgBytesPerSec nBlockAlign "
                    "wBitsPerSample cbSize",
    "PIN_INFO": "pFilter dir achName",
    "FILTER_INFO": "achName pGraph",
    "ALLOCATOR_PROPERTIES": "cBuffers cbBuffer cbAlign cbPrefix",
    "AM_SAMPLE2_PROPERTIES": "cbData dwTypeSpecificFlags dwSampleFlags lActual tStart tStop "
                             "dwStreamId pMediaType pbBuffer cbBuffer",
    "Quality": "Type Proportion Late TimeStamp",
    "REGPINTYPES": "clsMajorType clsMinorType",
    "REGPINMEDIUM": "clsMedium dw1 dw2",
    "REGFILTERPINS": "strName bRendered bOutput bZero bMany clsConnectsToFilter "
                     "strConnectsToPin nMediaTypes lpMediaType",
    "REGFILTERPINS2": "dwFlags cInstances nMediaTypes lpMediaType nMediums lpMedium "
                      "clsPinCategory",
    "REGFILTER2": "dwVersion dwMerit cPins rgPins cPins2 rgPins2",
}

CONSTANT_PREFIXES = ("S_", "E_", "VFW_", "CLASS_", "REGDB_", "RPC_E_", "CO_E_", "SELFREG_",
                     "EC_", "MERIT_", "AM_", "REG_PINFLAG", "BI_", "WAVE_FORMAT", "CLSCTX_",
                     "COINIT_", "MAX_PIN", "MAX_FILTER", "OATRUE", "OAFALSE", "iPALETTE",
                     "iMASK", "iRED", "iGREEN", "iBLUE")


def read(repo, path):
    with open(os.path.join(repo, path)) as f:
        return f.read()


def parse_interfaces(text):
    interfaces = {}
    for m in re.finditer(r"struct (\w+) : (\w+) \{(.*?)\n\};", text, re.S):
        name, base, body = m.groups()
        body = " ".join(body.split())
        methods = []
        for mm in re.finditer(r"STDMETHOD(_)?\(([^)]*)\)\s*\((.*?)\) PURE;", body):
            if mm.group(1):
                ret, meth = [x.strip() for x in mm.group(2).split(",")]
            else:
                ret, meth = "HRESULT", mm.group(2).strip()
            methods.append((ret, meth, mm.group(3)))
        interfaces[name] = (base, methods)
    return interfaces


def parse_constants(text):
    names = []
    for m in re.finditer(r"^#define (\w+) (\S.*)$", text, re.M):
        if m.group(1).startswith(CONSTANT_PREFIXES) and "(" not in m.group(1):
            names.append(m.group(1))
    for m in re.finditer(r"^\s+((?:AM_|State_|PINDIR_|Famine|Flood)\w*) = ", text, re.M):
        names.append(m.group(1))
    return names


def generate(interfaces, constants, windows):
    out = [WIN_INCLUDES if windows else HOST_INCLUDES]
    for name, (base, methods) in interfaces.items():
        for _, meth, _ in methods:
            out.append('extern "C" __attribute__((used)) const auto mp_%s_%s = &%s::%s;'
                       % (name, meth, name, meth))
        if windows and name != "IMoniker":  # the host's IMoniker is opaque on purpose
            out.append("struct Probe_%s final : %s {" % (name, name))
            out.append("  HRESULT __stdcall QueryInterface(REFIID, void**) override;")
            out.append("  ULONG __stdcall AddRef() override;")
            out.append("  ULONG __stdcall Release() override;")
            current = name
            while current in interfaces:
                for ret, meth, params in interfaces[current][1]:
                    out.append("  %s __stdcall %s(%s) override;" % (ret, meth, params))
                current = interfaces[current][0]
            out.append("};")
            out.append('static_assert(!std::is_abstract_v<Probe_%s>, "%s lacks methods");'
                       % (name, name))
    for struct, fields in STRUCTS.items():
        values = ["sizeof(%s)" % struct, "alignof(%s)" % struct]
        values += ["offsetof(%s, %s)" % (struct, f) for f in fields.split()]
        out.append('extern "C" __attribute__((used)) const unsigned L_%s[] = {%s};'
                   % (struct, ", ".join(values)))
    for c in constants:
        out.append('extern "C" __attribute__((used)) const long long K_%s = (long long)(%s);'
                   % (c, c))
    return "\n".join(out) + "\n"


def compile_to_asm(compiler, source, repo, work, stem):
    src = os.path.join(work, stem + ".cpp")
    asm = os.path.join(work, stem + ".s")
    with open(src, "w") as f:
        f.write(source)
    result = subprocess.run([compiler, "-std=c++20", "-S", "-O0", "-Wno-invalid-offsetof",
                             "-I", repo, src, "-o", asm], capture_output=True, text=True)
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        sys.exit("%s: does not compile (see above)" % stem)
    with open(asm) as f:
        return f.read()


def tables(asm, pointer_size):
    slots, layouts, constants = {}, {}, {}
    for m in re.finditer(r"^_?(mp_\w+):\s*\n\s*\.(?:long|quad)\s+(\d+)", asm, re.M):
        slots[m.group(1)] = (int(m.group(2)) - 1) // pointer_size  # Itanium: 1 + offset
    for m in re.finditer(r"^_?(L_\w+):\s*\n((?:\s*\.long\s+\d+\s*\n)+)", asm, re.M):
        layouts[m.group(1)] = [int(x) for x in re.findall(r"\.long\s+(\d+)", m.group(2))]
    for m in re.finditer(r"^_?(K_\w+):\s*\n((?:\s*\.(?:long|quad)\s+-?\d+\s*\n)+)", asm, re.M):
        words = re.findall(r"\.(long|quad)\s+(-?\d+)", m.group(2))
        if words[0][0] == "quad":
            value = int(words[0][1])
        else:
            value = (int(words[0][1]) & 0xFFFFFFFF) | (int(words[1][1]) << 32)
        constants[m.group(1)] = value & 0xFFFFFFFFFFFFFFFF
    return slots, layouts, constants


def parse_guids(text):
    """name -> 16 bytes, for the entries the Windows build takes from its own libraries."""
    guids = {}
    for m in re.finditer(r"^MMR_GUID\((\w+), ([^)]*)\)", text, re.M):
        values = [int(x, 16) for x in m.group(2).split(", ")]
        guids[m.group(1)] = struct.pack("<IHH8B", *values)
    return guids


def gas_bytes(directives):
    """The bytes of a run of .long/.word/.byte/.ascii directives."""
    out = bytearray()
    for kind, arg in directives:
        if kind == "long":
            out += struct.pack("<I", int(arg) & 0xFFFFFFFF)
        elif kind == "word":
            out += struct.pack("<H", int(arg) & 0xFFFF)
        elif kind == "space":
            out += bytes(int(arg))
        elif kind == "byte":
            out += struct.pack("<B", int(arg) & 0xFF)
        elif kind == "ascii":
            text, i = arg[1:-1], 0
            while i < len(text):
                if text[i] == "\\":
                    octal = re.match(r"[0-7]{1,3}", text[i + 1:])
                    if octal:
                        out.append(int(octal.group(0), 8))
                        i += 1 + len(octal.group(0))
                    else:
                        out += {"n": b"\n", "t": b"\t", "b": b"\b", "f": b"\f", "r": b"\r"}.get(
                            text[i + 1], text[i + 1].encode())
                        i += 2
                else:
                    out += text[i].encode()
                    i += 1
    return bytes(out)


def platform_guids(asm, names):
    found = {}
    for name in names:
        m = re.search(r"^_%s:\s*\n((?:\s*\.(?:long|word|byte|ascii|space)\s+.*\n)+)" % name, asm, re.M)
        if m:
            directives = re.findall(r"\.(long|word|byte|ascii|space)\s+(.*)", m.group(1))
            found[name] = gas_bytes(directives)[:16]
    return found


def main():
    repo, host_cxx, win_cxx, work = sys.argv[1:5]
    os.makedirs(work, exist_ok=True)
    interfaces = parse_interfaces(read(repo, "platform/com/unknown.h") +
                                  read(repo, "platform/dshow/dshow_interfaces.h"))
    constants = parse_constants(read(repo, "platform/com/hresult.h") +
                                read(repo, "platform/com/activation.h") +
                                read(repo, "platform/dshow/dshow_types.h"))
    win = tables(compile_to_asm(win_cxx, generate(interfaces, constants, True), repo, work,
                                "abi_win32"), 4)
    host = tables(compile_to_asm(host_cxx, generate(interfaces, constants, False), repo, work,
                                 "abi_host"), 8)
    guids = parse_guids(read(repo, "platform/dshow/guids.inc"))
    guid_source = "#define INITGUID\n#include <windows.h>\n#include <initguid.h>\n" \
                  "#include <dshow.h>\n#include <dvdmedia.h>\n"
    guid_source += "".join('extern "C" __attribute__((used)) const GUID* const G_%s = &%s;\n'
                           % (n, n) for n in guids)
    defined = platform_guids(compile_to_asm(win_cxx, guid_source, repo, work, "guids_win32"),
                             guids)
    errors = []
    # A few ids the headers declare without defining them under INITGUID; those are left to
    # the link against the import libraries.
    for name in sorted(set(guids) - set(defined)):
        print("not defined by the headers, not checked:", name)
    for name, value in guids.items():
        if name in defined and defined[name] != value:
            errors.append("%s: %s here, %s in the platform's headers"
                          % (name, value.hex(), defined[name].hex()))
    for key, slot in win[0].items():
        if host[0].get(key) != slot:
            errors.append("%s: vtable slot %s on the host, %s on Windows"
                          % (key[3:], host[0].get(key), slot))
    def field_order(layout):
        offsets = layout[2:]
        return sorted(range(len(offsets)), key=lambda i: (offsets[i], i))

    for key, w in win[1].items():
        h = host[1].get(key)
        if h is None or len(h) != len(w) or field_order(h) != field_order(w):
            errors.append("%s: field order differs: host %s, Windows %s" % (key[2:], h, w))
    pointer_free = [s for s in STRUCTS if not any(
        f.startswith(("p", "lp", "rg", "cls", "str")) for f in STRUCTS[s].split())]
    for s in pointer_free:
        if win[1].get("L_" + s) != host[1].get("L_" + s):
            errors.append("%s: pointer-free layout differs: host %s, Windows %s"
                          % (s, host[1].get("L_" + s), win[1].get("L_" + s)))
    for key, value in host[2].items():
        if win[2].get(key) != value:
            errors.append("%s: %#x on the host, %s on Windows" % (key[2:], value, win[2].get(key)))
    checked = (len(win[0]), len(win[1]), len(host[2]), len(defined))
    if len(win[0]) < 200 or len(host[2]) < 100 or len(defined) < 60:
        errors.append("too little was checked: %s" % (checked,))
    for e in errors:
        print(e)
    print("checked %d methods, %d structs, %d constants, %d GUIDs: %d differences"
          % (checked + (len(errors),)))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target under <out>/<target>/.

Usage: seeds.py <build dir> <out dir>   (the build dir holds jpeg_seed)
"""
import os
import struct
import subprocess
import sys

build, out = sys.argv[1], sys.argv[2]


def put(target, name, data):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def guid(d1, d2, d3, d4):
    return struct.pack("<IHH", d1, d2, d3) + bytes(d4)


jpeg = subprocess.run([os.path.join(build, "jpeg_seed")], check=True,
                      capture_output=True).stdout
JPEG_SUBTYPE = guid(0x4E497FB3, 0x3D78, 0x45EF, [0xA2, 0x67, 0xF0, 0xD5, 0xA2, 0xC0, 0x30, 0x80])
VIDEO = guid(0x73646976, 0, 0x10, [0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71])
FORMAT_VIDEOINFO = guid(0x05589F80, 0xC356, 0x11CE, [0xBF, 0x01, 0, 0xAA, 0, 0x55, 0x59, 0x5A])

# The .reg store.
put("reg_text", "store.reg", b"""Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tavi\\MMR]
@="default"
"Name"="a \\"quoted\\" \\\\ text"
"Count"=dword:0000002a
"Blob"=hex:00,01,02,\\
  ff,fe
"Multi"=hex(7):61,00,00,00

[HKEY_CLASSES_ROOT\\CLSID\\{00000000-0000-0000-0000-000000000001}\\InprocServer32]
@="x.dll"
"ThreadingModel"="Both"
"Gone"=-

[-HKEY_CLASSES_ROOT\\CLSID\\{00000000-0000-0000-0000-000000000002}]
""")

# The registry's readers: a store as registration, setup and an administrator leave it.
LEGACY = "{083863F1-70DE-11D0-BD40-00A0C911CE86}"
RENDERER = "{B0C6FB96-27D5-4EDF-84DA-55B483189C94}"
SOURCE = "{CA5D5362-6720-4666-8405-3928915F9571}"
VIDEO_T = "{73646976-0000-0010-8000-00AA00389B71}"
NULL_T = "{00000000-0000-0000-0000-000000000000}"
FW = ("SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\"
      "%s\\AuthorizedApplications\\List")
store = f"""Windows Registry Editor Version 5.00

[HKEY_CLASSES_ROOT\\CLSID\\{LEGACY}\\Instance\\{RENDERER}]
"FriendlyName"="Tavi Multimedia Redirection Filter"
"CLSID"="{RENDERER}"
"Merit"=dword:40000002
"PinCount"=dword:00000002

[HKEY_CLASSES_ROOT\\CLSID\\{LEGACY}\\Instance\\{RENDERER}\\Pin 0]
"Name"="Video Input"
"Flags"=dword:00000002
"Instances"=dword:00000001
"TypeCount"=dword:00000002
"Type 0"="{VIDEO_T} {NULL_T}"
"Type 1"="{VIDEO_T} {VIDEO_T}"

[HKEY_CLASSES_ROOT\\CLSID\\{LEGACY}\\Instance\\{RENDERER}\\Pin 1]
"Flags"=dword:00000008
"Instances"=dword:00000001
"Category"="{NULL_T}"
"TypeCount"=dword:00000000

[HKEY_CLASSES_ROOT\\CLSID\\{LEGACY}\\Instance\\Broken]
"CLSID"="not a class id"
"Merit"=hex:01,02
"PinCount"=dword:ffffffff

[HKEY_CLASSES_ROOT\\CLSID\\{RENDERER}\\InprocServer32]
@="/opt/tavi/TaviMMRFilter.so"
"ThreadingModel"="Both"

[HKEY_CLASSES_ROOT\\CLSID\\{SOURCE}\\InprocServer32]
@="TaviMMRFilter.so"

[HKEY_CLASSES_ROOT\\CLSID\\{{00000000-0000-0000-0000-000000000007}}\\InprocServer32]
@=hex:2f,61,00,62

[HKEY_CLASSES_ROOT\\HTTP\\Extensions]
".mpg"="{SOURCE}"
".mpeg"="{SOURCE}"
".avi"="{{bad}}"

[HKEY_CLASSES_ROOT\\FTP\\Extensions]
".mpg"="{SOURCE}"

[HKEY_CLASSES_ROOT\\qvmc]
"Source Filter"="{SOURCE}"

[HKEY_LOCAL_MACHINE\\software\\tavi\\multimedia support]
"port"=dword:000024d3

[HKEY_LOCAL_MACHINE\\SOFTWARE\\tavi\\multimedia support\\transports]
"http"="{SOURCE}"

[HKEY_LOCAL_MACHINE\\{FW % "StandardProfile"}\\C:/Program Files/Windows Media Player/wmplayer.exe]
"Name"="Windows Media Player"
"RemoteAddresses"="*"
"Enabled"=dword:00000001
"Scope"=dword:00000000
"IpVersion"=dword:00000002
"ProcessImageFileName"="C:\\\\Program Files\\\\Windows Media Player\\\\wmplayer.exe"

[HKEY_LOCAL_MACHINE\\{FW % "DomainProfile"}\\iexplore.exe]
"Name"="Internet Explorer"
"Scope"=dword:00000009
"ProcessImageFileName"=dword:00000001
"""
put("registry_readers", "store.reg", store.encode())

# GUID texts.
put("guid_text", "bare", b"4e497fb3-3d78-45ef-a267-f0d5a2c03080")
put("guid_text", "braced", b"{4E497FB3-3D78-45EF-A267-F0D5A2C03080}")
put("guid_text", "fourcc", b"MJPG")


def command(cid, session, payload=b"", reserved=0):
    return struct.pack("<iiii", cid, reserved, session, len(payload)) + payload


def media_type(major, sub, fmt, extra):
    return (major + sub + struct.pack("<iiI", 0, 1, 0) + fmt + struct.pack("<II", 0, len(extra))
            + extra)


# The client's channel: a whole session, and single records of each shape.
init = command(14, 1, struct.pack("<iiii", 1, 0, 0, 1))
connect = command(11, 1, b"127.0.0.1".ljust(32, b"\0") + struct.pack("<i", 9427))
vfmt = command(5, 1, media_type(VIDEO, JPEG_SUBTYPE, FORMAT_VIDEOINFO, bytes(88)))
url = command(13, 1, "http://example.invalid/a.wmv".encode("utf-16-le"))
session = (init + connect + vfmt + url + command(7, 1, struct.pack("<iiii", 0, 0, 640, 480))
           + command(8, 1, struct.pack("<i", -100)) + command(9, 1, struct.pack("<i", 10))
           + command(12, 1, struct.pack("<iii", 1, 2, 3)) + command(1, 1, struct.pack("<q", 0))
           + command(17, 1, struct.pack("<qI4xqI4x", 10000, 1, 0, 0)) + command(3, 1)
           + command(4, 1) + command(2, 1) + command(15, 1))
put("client_channel", "session", session)
put("client_channel", "truncated", session[:-3])
put("client_channel", "bad_reserved", command(2, 1, reserved=5))
# Regression: ParseIpv4 once took this as 1.2.3.4, cut at the NUL (inet_pton reads a C string).
put("client_channel", "ipv4_embedded_nul", b"1.2.3.4\0x")


# The server's channel reader: scripts of the filters' calls and the client's answers (see
# fuzz/netserver/scripted_client.h for the encoding).
def b8(v):
    return struct.pack("<b", v) if v < 0 else struct.pack("<B", v)


def answer(status=0, payload=b"", delta=None, cid=None, length=None):
    k = 0 | (0x40 if delta is not None else 0) | (0x20 if cid is not None else 0) | \
        (0x80 if length is not None else 0)
    out = bytes([k]) + b8(status)
    if delta is not None:
        out += b8(delta)
    if cid is not None:
        out += struct.pack("<i", cid)
    out += bytes([len(payload)]) + payload
    if length is not None:
        out += struct.pack("<i", length)
    return out


def previous(status=0, payload=b""):
    return bytes([1]) + b8(status) + bytes([len(payload)]) + payload


def message16(payload=b"", sid=None, length=None):
    k = 2 | (0x40 if sid is not None else 0) | (0x80 if length is not None else 0)
    out = bytes([k]) + (struct.pack("<i", sid) if sid is not None else b"")
    out += bytes([len(payload)]) + payload
    if length is not None:
        out += struct.pack("<i", length)
    return out


def raw(data):
    return bytes([3]) + struct.pack("<H", len(data)) + data


def plan(*pieces):
    return bytes([len(pieces)]) + b"".join(pieces)


REPLY = struct.pack("<iiii", 0, 0, 0, 1)  # INITIALIZE_PROXY reply, transport 1
CMD = {"RUN": 0, "STOP": 1, "PAUSE": 2, "BEGINFLUSH": 3, "VIDEO_FORMAT": 4, "SET_VOLUME": 7,
       "OPEN_URL": 10, "SET_POSITIONS": 11}
NO_WAIT, WAIT, LONG_WAIT = 0, 1, 2


def create(p=None, callback=True):  # no plan: the client answers properly
    pick = (0 if callback else 1) | (2 if p is not None else 0)
    return bytes([0, pick]) + (p if p is not None else b"")


def send(session, cmd, wait, p, payload=b""):
    return bytes([1, session, CMD[cmd], wait, len(payload)]) + payload + p


def destroy(session, p=plan()):
    return bytes([2, session]) + p


def client_sends(p):
    return bytes([3, 0]) + p


def fail_writes(on):
    return bytes([4, 1 if on else 0])


def end_reads(kind):  # 0 end of stream, 1 read error, 2 invalid handle
    return bytes([5, kind])


put("netserver_records", "session",
    create() + send(0, "STOP", WAIT, plan(answer()))
    + send(0, "PAUSE", NO_WAIT, plan(answer()))
    + send(0, "RUN", WAIT, plan(answer()), struct.pack("<q", 0))
    + send(0, "OPEN_URL", LONG_WAIT, plan(answer(0, bytes(40))),
           "http://a/b.mpg".encode("utf-16-le"))
    + client_sends(plan(message16(b"\x01\x02\x03\x04")))
    + destroy(0))
put("netserver_records", "stale_answers",
    create() + send(0, "VIDEO_FORMAT", NO_WAIT, plan(answer(-1)))
    + send(0, "SET_VOLUME", WAIT, plan(previous(), answer(0, b"\x07")), struct.pack("<i", -100))
    + send(0, "BEGINFLUSH", WAIT, plan(answer(0, delta=3), answer(0, cid=2), answer()))
    + destroy(0))
put("netserver_records", "two_sessions",
    create() + create()
    + send(0, "STOP", WAIT, plan(answer(0, delta=1), message16(b"x", sid=1), answer()))
    + send(1, "PAUSE", WAIT, plan()) + send(1, "RUN", WAIT, plan(answer()))
    + send(0, "RUN", WAIT, plan(answer())) + destroy(1) + destroy(0))
put("netserver_records", "dropped_channel",
    create() + send(0, "STOP", WAIT, plan(answer())) + end_reads(0)
    + send(0, "PAUSE", WAIT, plan(answer())) + destroy(0)
    + create() + send(0, "STOP", WAIT, plan(answer())) + destroy(0))
put("netserver_records", "write_failure",
    create() + fail_writes(True) + send(0, "STOP", WAIT, plan(answer()))
    + fail_writes(False) + send(0, "STOP", WAIT, plan(answer())) + destroy(0))
put("netserver_records", "cut_records",
    create() + send(0, "STOP", WAIT, plan(raw(bytes(20))))
    + client_sends(plan(answer(0, b"ab", length=40))) + end_reads(0) + destroy(0))
put("netserver_records", "short_header",
    create() + client_sends(plan(raw(bytes(10)))) + end_reads(0)
    + send(0, "STOP", WAIT, plan(answer())) + destroy(0))
put("netserver_records", "bad_ids",
    create() + send(0, "STOP", WAIT, plan(answer(0, cid=22), answer()))
    + client_sends(plan(message16(b"", length=-5), message16(b"", length=0x7FFFFFFF)))
    + destroy(0))
put("netserver_records", "refused_registration",
    create(plan(answer(-1, REPLY))) + create(plan(answer(0, cid=15))) + create(plan())
    + create() + destroy(0))


def av(ptype, payload=b"", start=0, stop=0):
    return struct.pack("<iiiiqqi", ptype, 1, 1, 0, start, stop, len(payload)) + payload


# The client's AV link; the first byte chooses JPEG video.
stream = (av(1, jpeg, 0, 333333) + av(0, bytes(64)) + av(2) + av(3) + av(1, jpeg[:40]) + av(4))
put("client_av", "jpeg_stream", b"\x01" + stream)
put("client_av", "raw_stream", b"\x00" + stream)

put("client_jpeg", "frame.jpg", jpeg)


# The client's decoders: a record, then items (0 sample, 1 end flush, 2 end of stream).
def decode_input(video, record, items):
    out = bytes([1 if video else 0]) + struct.pack("<H", len(record)) + record
    for kind, payload in items:
        out += bytes([kind]) + struct.pack("<H", len(payload)) + payload
    return out


AUDIO = guid(0x73647561, 0, 0x10, [0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71])
FORMAT_WAVE = guid(0x05589F81, 0xC356, 0x11CE, [0xBF, 0x01, 0, 0xAA, 0, 0x55, 0x59, 0x5A])
jpeg_vih = struct.pack("<16x16xIIq", 0, 0, 333333) + struct.pack("<IiiHHII", 40, 16, 16, 1, 24,
                                                                  0x47504A4D, 0) + bytes(16)
put("client_decode", "jpeg", decode_input(True, media_type(VIDEO, JPEG_SUBTYPE, FORMAT_VIDEOINFO,
                                                           jpeg_vih), [(0x40, jpeg), (2, b"")]))
pcm = struct.pack("<HHIIHHH", 1, 2, 8000, 32000, 4, 16, 0)
put("client_decode", "pcm", decode_input(False, media_type(AUDIO, guid(1, 0, 0x10, [0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71]), FORMAT_WAVE, pcm),
                                         [(0, bytes(range(256))), (1, b""), (0, bytes(64))]))
wma = struct.pack("<HHIIHHH", 0x161, 2, 22050, 8000, 743, 16, 10) + bytes([0, 0, 0, 0, 1, 0, 0, 0, 0, 0])
put("client_decode", "wma", decode_input(False, media_type(AUDIO, guid(0x161, 0, 0x10, [0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71]), FORMAT_WAVE, wma),
                                         [(0, bytes(743)), (2, b"")]))

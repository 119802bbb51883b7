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

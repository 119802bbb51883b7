#!/usr/bin/env python3
# Checks a screenshot of the client's screen taken while the built-in clip played: the
# rectangle where the add-in last placed the video (its log's "placement" lines) is not
# black, and the clip's six colour bands are at their places in it for one of the clip's
# frames (which frame was on the screen is not known, so every position of the bands is
# tried). Prints one line; exit 0 when it holds.
#   screenshot-check.py SHOT CLIENT_LOG [CLIP_WIDTHxHEIGHT]
import json
import subprocess
import sys

BANDS = [(200, 40, 40), (200, 160, 40), (60, 180, 60), (40, 160, 200), (60, 60, 200),
         (170, 60, 170)]


def band_colour(x, y, n, w, h):
    """What the built-in clip draws at (x, y) of frame n outside its square and counter,
    and how far that is from a band's edge."""
    u = (x + 4 * n) % w
    band = u * 6 // w
    start, end = (band * w + 5) // 6, ((band + 1) * w + 5) // 6
    shade = 60 + 140 * y // h
    r, g, b = BANDS[band]
    return (r * shade // 200, g * shade // 200, b * shade // 200), min(u - start, end - u)


def read_ppm(path):
    data = subprocess.run(["convert", path, "ppm:-"], check=True, capture_output=True).stdout
    fields, at = [], 0
    while len(fields) < 4:  # magic, width, height, maxval; comments are not written by convert
        while data[at:at + 1].isspace():
            at += 1
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    at += 1
    assert fields[0] == b"P6" and fields[3] == b"255", "not an 8-bit PPM"
    return int(fields[1]), int(fields[2]), data[at:]


def main():
    shot, log = sys.argv[1], sys.argv[2]
    cw, ch = (int(v) for v in (sys.argv[3] if len(sys.argv) > 3 else "320x240").split("x"))
    placed = None
    for line in open(log):
        if '"placement"' in line:
            rec = json.loads(line)
            if rec.get("rec") == "placement" and rec["screen"][2] > 0 and rec["screen"][3] > 0:
                placed = rec
    if placed is None:
        print("no placement of the video in the add-in's log")
        return 1
    x0, y0, rw, rh = placed["screen"]
    iw, ih, px = read_ppm(shot)
    if x0 < 0 or y0 < 0 or x0 + rw > iw or y0 + rh > ih:
        print(f"the video rectangle {placed['screen']} is not inside the {iw}x{ih} screen")
        return 1

    def at(x, y):
        i = (y * iw + x) * 3
        return px[i], px[i + 1], px[i + 2]

    total = sum(sum(at(x, y)) for y in range(y0, y0 + rh, 4) for x in range(x0, x0 + rw, 4))
    mean = total / (3 * len(range(y0, y0 + rh, 4)) * len(range(x0, x0 + rw, 4)))
    if mean < 40:
        print(f"the video rectangle {placed['screen']} is black (mean {mean:.0f})")
        return 1

    # Rows below the moving square and the frame counter, away from the bands' edges.
    best = (0, 0, -1)
    for n in range(cw // 4):
        checked = matched = 0
        for y in (ch - 12, ch - 30):
            for x in range(4, cw - 4, 7):
                want, edge = band_colour(x, y, n, cw, ch)
                if edge < 6:
                    continue
                got = at(x0 + x * rw // cw, y0 + y * rh // ch)
                if min(got) > 235:
                    continue  # the square
                checked += 1
                matched += all(abs(g - w) <= 24 for g, w in zip(got, want))
        if checked and matched / checked > best[0] / max(best[1], 1):
            best = (matched, checked, n)
    matched, checked, n = best
    ok = checked >= 40 and matched >= 0.9 * checked
    print(f"video at {placed['screen']} on the screen (session {placed['server']}), mean "
          f"{mean:.0f}; colour bands of frame {n} (mod {cw // 4}) at their places: {matched} of "
          f"{checked} samples")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Whole-process figures of the renderer beside FFmpeg, paired run by run with farm-bench --vs.

Every row runs the renderer (A) and its yardstick (B) in turn, A B A B ..., on the same raw clip and
takes the ratio pair by pair (farm-bench's medians are quoted):
  - tmix / renderer at windows 5, 21 and 253 in 8-bit, and at 21 in 16-bit and float: `ffmpeg -vf tmix`
    with the same triangular weights (in 16-bit and float after a conversion to rgba64le or gbrapf32le,
    as the renderer converts the 8-bit clip into its 16-bit or float frames);
  - the copy path (--backward 0 --forward 0) / ffmpeg's decode-only time of the same clip;
  - peak memory at each of these, the renderer's against tmix's;
  - the memory step: --cache-mb as a bound, 1080p and 3840x2160 in each depth at a window of 21 under a
    budget of 256 MB, the peak beside what the renderer says it holds.
The clips are made when missing (bench/side_by_side.py's: testsrc2 with an alpha ramp, rawvideo RGBA in
NUT). Load is noted before and after each row. Usage:
  python3 bench/whole_process.py --zelvane build/release/tools/zelvane/zelvane [--rows speed,memory]
"""
import argparse
import os
import re
import shlex
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from side_by_side import make_clip, tmix_weights, write_results  # noqa: E402

TARGETS = {"8-bit 5": 3.0, "8-bit 21": 5.0, "8-bit 253": 20.0, "16-bit 21": 5.0, "float 21": 4.0}


def farm_bench(a, b, runs, timeout, warmup=1):
    """farm-bench's report of A against B: each figure's (min, median, max)."""
    cmd = ["farm-bench", "-n", str(runs), "--warmup", str(warmup), "--timeout", str(timeout), "--vs", shlex.join(b),
           "--"] + a
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    figures = {}
    for line in out.splitlines():
        m = re.match(r"^(A/B \w+|A \w+ \w+|B \w+ \w+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)", line)
        if m:
            figures[m.group(1)] = tuple(float(x) for x in m.group(2, 3, 4))
    return out, figures


def load():
    return " ".join("%.1f" % x for x in os.getloadavg())


def speed_rows(args, clip):
    z = [args.zelvane, "render", clip, "/dev/null", "--cache-mb", str(args.cache_mb), "--quiet", "--overwrite"]
    ff = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", clip]
    rows = []
    for name, k, bits, fmt in (("8-bit 5", 2, None, None), ("8-bit 21", 10, None, None),
                               ("8-bit 253", 126, None, None), ("16-bit 21", 10, "16", "rgba64le"),
                               ("float 21", 10, "32", "gbrapf32le")):
        a = z + ["--backward", str(k), "--forward", str(k)] + (["--bits", bits] if bits else [])
        tmix = "tmix=frames=%d:weights='%s'" % (2 * k + 1, tmix_weights(k))
        b = ff + ["-filter_complex_threads", str(args.threads), "-filter_complex",
                  ("format=%s," % fmt if fmt else "") + tmix, "-f", "null", "-"]
        rows.append((name, a, b, 3 if k > 100 else args.runs))
    rows.append(("copy path", z + ["--backward", "0", "--forward", "0"], ff + ["-f", "null", "-"], args.runs))
    rows.sort(key=lambda r: "253" in r[0])  # the longest last
    out = []
    for name, a, b, runs in rows:
        if args.only and not re.search(args.only, name):
            continue
        before = load()
        # The widest window's tmix runs for minutes: no warm-up there (the clip is in the page cache by then).
        report, f = farm_bench(a, b, runs, args.timeout, warmup=0 if "253" in name else 1)
        after = load()
        ratio = f["A/B wall"][1]
        row = {"row": name, "renderer_s": f["A wall s"][1], "yardstick_s": f["B wall s"][1],
               "yardstick_over_renderer": 1.0 / ratio if ratio else 0.0, "renderer_over_yardstick": ratio,
               "peak_mib": f["A peak MiB"][1], "yardstick_peak_mib": f["B peak MiB"][1],
               "spread_ab": f["A/B wall"], "load": [before, after], "a": " ".join(a), "b": " ".join(b),
               "runs": runs, "report": report}
        target = TARGETS.get(name)
        if name == "copy path":
            print("%-10s renderer %.3f s, decode-only %.3f s: renderer / decode %.2f (target <= 1.3); peak %.0f MiB; "
                  "load %s -> %s" % (name, row["renderer_s"], row["yardstick_s"], ratio, row["peak_mib"], before,
                                    after), flush=True)
        else:
            print("%-10s renderer %.3f s, tmix %.3f s: tmix / renderer %.2f (target >= %.0f); peak %.0f / %.0f MiB "
                  "(%.2fx tmix's); load %s -> %s" % (name, row["renderer_s"], row["yardstick_s"],
                                                      row["yardstick_over_renderer"], target, row["peak_mib"],
                                                      row["yardstick_peak_mib"],
                                                      row["peak_mib"] / row["yardstick_peak_mib"], before, after),
                  flush=True)
        out.append(row)
    return out


def memory_rows(args, clip, clip_4k):
    """--cache-mb 256 at a window of 21 in each depth: the peak, and the bound the renderer states."""
    out = []
    for size, path in (("1920x1080", clip), ("3840x2160", clip_4k)):
        for bits in ("8", "16", "32"):
            cmd = ["/usr/bin/time", "-f", "%M %e", args.zelvane, "render", path, "/dev/null", "--backward", "10",
                   "--forward", "10", "--bits", bits, "--cache-mb", str(args.tight_mb), "--overwrite"]
            r = subprocess.run(cmd, capture_output=True, text=True)
            if r.returncode != 0:
                raise SystemExit("whole_process: failed: %s\n%s" % (" ".join(cmd), r.stderr))
            peak_kb, seconds = r.stderr.strip().splitlines()[-1].split()
            holds = re.search(r"the render holds up to (\d+) MB", r.stderr)
            redecoded = "decoded more than once" in r.stderr
            decoded = re.search(r"; (\d+) source frames decoded", r.stderr)
            row = {"size": size, "bits": bits, "cache_mb": args.tight_mb, "peak_mib": int(peak_kb) / 1024.0,
                   "seconds": float(seconds), "stated_bound_mb": int(holds.group(1)) if holds else args.tight_mb,
                   "redecoded": redecoded, "decoded": int(decoded.group(1)) if decoded else None, "load": load()}
            print("memory %s %2s-bit --cache-mb %d: peak %.0f MiB, bound stated %d MB (+ the program's own), "
                  "%.1f s, %s source frames decoded%s; load %s" %
                  (size, bits, args.tight_mb, row["peak_mib"], row["stated_bound_mb"], row["seconds"],
                   row["decoded"], ", some more than once" if redecoded else "", row["load"]), flush=True)
            out.append(row)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--zelvane", required=True)
    ap.add_argument("--clip", default="build/bench-clip/clip_1080p_rgba_300.nut")
    ap.add_argument("--clip-4k", default="build/bench-clip/clip_2160p_rgba_40.nut")
    ap.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--runs", type=int, default=5, help="pairs a row (3 at a window of 253)")
    ap.add_argument("--timeout", type=int, default=1800, help="farm-bench's bound on one row, seconds")
    ap.add_argument("--cache-mb", type=int, default=3072, help="the speed rows' budget (253 frames at 1080p: 2.1 GB)")
    ap.add_argument("--tight-mb", type=int, default=256, help="the memory rows' budget")
    ap.add_argument("--rows", default="speed,memory")
    ap.add_argument("--only", default="", help="the speed rows whose names match this expression")
    ap.add_argument("--out", default="bench/results/whole_process.json")
    args = ap.parse_args()
    make_clip(args.clip, 300, 1920, 1080, 24)
    data = {"started": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "load_before": load()}
    rows = args.rows.split(",")
    if "speed" in rows:
        data["speed"] = speed_rows(args, args.clip)
    if "memory" in rows:
        make_clip(args.clip_4k, 40, 3840, 2160, 24)
        data["memory"] = memory_rows(args, args.clip, args.clip_4k)
    data["load_after"] = load()
    write_results(args.out, data, "whole_process")


if __name__ == "__main__":
    main()

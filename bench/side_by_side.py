#!/usr/bin/python3
"""The renderer beside FFmpeg's tmix on the same raw 1080p RGBA clip, at the same windows and weights.

A window of N = 2k + 1 frames is the renderer at counts (k, k) and
tmix=frames=N:weights="1 2 ... k+1 ... 2 1" (the effect's weights 1 - i/(k+1), times k+1; tmix
divides by the sum of its weights). Both run on every core and write to a null sink; runs alternate
between the two programs so that a change in the machine's load falls on both. Prints frames/s of
each run, the median of each and their ratio, and writes them as JSON.

What tmix does differently: it averages every byte of the RGBA frame alike, alpha as a plain channel,
so a transparent sample darkens and fades the colour; the effect weights colour by alpha. tmix's
window trails the current frame (frames t-N+1 .. t) where the effect's is centred, and at the start
of the stream tmix fills its window with copies of the first frame, where the effect reads times
outside the clip as transparent frames.
"""
import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import time


def tmix_weights(k):
    return " ".join(str(k + 1 - abs(i)) for i in range(-k, k + 1))


def make_clip(path, frames, width, height, rate):
    """testsrc2 with an alpha ramp from transparent at the left edge to opaque at the right."""
    if os.path.exists(path) and os.path.getsize(path) > frames * width * height * 4:
        return
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = path + ".part.nut"
    cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
           "-i", "testsrc2=size=%dx%d:rate=%d" % (width, height, rate),
           "-vf", "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='255*X/W'",
           "-frames:v", str(frames), "-c:v", "rawvideo", "-pix_fmt", "rgba", "-f", "nut", tmp]
    subprocess.run(cmd, check=True)
    os.replace(tmp, path)


def timed(cmd):
    """Wall seconds and CPU seconds (user + system) of one run of cmd."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    proc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr.decode(errors="replace"))
        raise SystemExit("side_by_side: failed: %s" % " ".join(cmd))
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, after.ru_maxrss


def median(xs):
    s = sorted(xs)
    n = len(s)
    return s[n // 2] if n % 2 else 0.5 * (s[n // 2 - 1] + s[n // 2])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--zelvane", required=True, help="the renderer program")
    ap.add_argument("--clip", default="build/bench-clip/clip_1080p_rgba.nut", help="the raw clip (made when missing)")
    ap.add_argument("--frames", type=int, default=320, help="frames in the clip (more than the widest window)")
    ap.add_argument("--windows", default="5,21,253", help="window sizes, odd")
    ap.add_argument("--rounds", type=int, default=2, help="runs of each program per window")
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--output", default="/dev/null", help="the renderer's OUTPUT (a null sink by default)")
    ap.add_argument("--out", default="bench/results/side_by_side.json")
    args = ap.parse_args()

    for tool in ("ffmpeg",):
        if shutil.which(tool) is None:
            raise SystemExit("side_by_side: %s not found" % tool)
    make_clip(args.clip, args.frames, 1920, 1080, 24)

    # The programs' own start-up (loading their libraries), measured apart: the renderer links the
    # footage layer's image libraries.
    startup = {"tmix": median([timed(["ffmpeg", "-hide_banner", "-version"])[0] for _ in range(5)]),
               "zelvane": median([timed([args.zelvane, "--help"])[0] for _ in range(5)])}
    print("start-up: zelvane %.2f s, ffmpeg %.2f s" % (startup["zelvane"], startup["tmix"]))

    results = []
    print("%-8s %-8s %8s %8s %8s %s" % ("window", "program", "seconds", "frames/s", "cpu", "run"))
    for n in (int(w) for w in args.windows.split(",")):
        if n < 1 or n % 2 == 0:
            raise SystemExit("side_by_side: windows are odd: %d" % n)
        k = (n - 1) // 2
        tmix = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", args.clip,
                "-filter_complex_threads", str(args.threads),
                "-filter_complex", "tmix=frames=%d:weights='%s'" % (n, tmix_weights(k)), "-f", "null", "-"]
        ours = [args.zelvane, "render", args.clip, args.output, "--backward", str(k), "--forward", str(k),
                "--threads", str(args.threads), "--overwrite", "--quiet"]
        runs = {"tmix": [], "zelvane": []}
        for r in range(args.rounds):
            order = [("tmix", tmix), ("zelvane", ours)]
            if r % 2:
                order.reverse()
            for name, cmd in order:
                wall, cpu, _ = timed(cmd)
                fps = args.frames / wall
                runs[name].append({"seconds": wall, "fps": fps, "cpu_seconds": cpu})
                print("%-8d %-8s %8.2f %8.2f %7.1fx %d" % (n, name, wall, fps, cpu / wall, r + 1), flush=True)
        med = {name: median([x["fps"] for x in v]) for name, v in runs.items()}
        spread = {name: (max(x["fps"] for x in v) - min(x["fps"] for x in v)) / med[name] for name, v in runs.items()}
        ratio = med["zelvane"] / med["tmix"]
        # frames/s over the time after start-up
        net = {name: args.frames / (median([x["seconds"] for x in v]) - startup[name]) for name, v in runs.items()}
        print("window %d: zelvane %.2f frames/s, tmix %.2f frames/s, ratio %.2f (spread %.0f%% / %.0f%%); "
              "after start-up %.2f / %.2f, ratio %.2f" %
              (n, med["zelvane"], med["tmix"], ratio, 100 * spread["zelvane"], 100 * spread["tmix"],
               net["zelvane"], net["tmix"], net["zelvane"] / net["tmix"]), flush=True)
        results.append({"window": n, "counts": [k, k], "tmix_weights": tmix_weights(k), "runs": runs,
                        "median_fps": med, "spread": spread, "ratio": ratio,
                        "fps_after_startup": net, "ratio_after_startup": net["zelvane"] / net["tmix"],
                        "commands": {"tmix": " ".join(tmix), "zelvane": " ".join(ours)}})

    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump({"clip": {"path": args.clip, "frames": args.frames, "size": [1920, 1080], "format": "rgba"},
                   "threads": args.threads, "startup_seconds": startup, "load_before": os.getloadavg(),
                   "windows": results}, f, indent=1)
    print("side_by_side: wrote", args.out)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The renderer (blend engine and module) beside FFmpeg's tmix on one raw 1080p RGBA clip, the same windows and weights.

Three programs, alternating run by run on the same clip so that a change in the machine's load falls on
all of them: `zelvane render` with its default engine (the blend engine: the module's bytes by fused
kernels), `zelvane render --engine module` (every frame through the module, as the host runs it), and
`ffmpeg ... tmix`. A window of N = 2k + 1 frames is the renderer at counts (k, k) and
tmix=frames=N:weights="1 2 ... k+1 ... 2 1" (the effect's weights 1 - i/(k+1), times k+1; tmix divides by
the sum of its weights). All run on every core and write to a null sink. Each run's wall time, CPU time
and peak resident memory (the process's own, from wait4) are kept; the table gives the median of the
rounds and tmix's time over each renderer's.

Then start-up: `zelvane info` and a one-frame render (min and median of several whole-process runs), and
memory: the peak resident memory of a window of 5 at 1080p and at 3840x2160 into every kind of output,
beside tmix's into the same encoder.

What tmix does differently: it averages every byte of the RGBA frame alike, alpha as a plain channel,
so a transparent sample darkens and fades the colour; the effect weights colour by alpha. tmix's
window trails the current frame (frames t-N+1 .. t) where the effect's is centred, and at the start
of the stream tmix fills its window with copies of the first frame, where the effect reads times
outside the clip as transparent frames.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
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


def run(cmd):
    """Wall seconds, CPU seconds (user + system) and peak resident MB of one run of cmd."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.stderr.write(err.decode(errors="replace"))
        raise SystemExit("side_by_side: failed: %s" % " ".join(cmd))
    return {"seconds": wall, "cpu_seconds": usage.ru_utime + usage.ru_stime, "peak_mb": usage.ru_maxrss / 1024.0}


def median(xs):
    s = sorted(xs)
    n = len(s)
    return s[n // 2] if n % 2 else 0.5 * (s[n // 2 - 1] + s[n // 2])


def speed(args, zelvane_common):
    """The three programs at each window, alternating."""
    targets = {5: 3.0, 21: 5.0, 253: 20.0}
    results = []
    print("%-7s %-7s %8s %9s %6s %8s %s" % ("window", "program", "seconds", "frames/s", "cpu", "peak MB", "round"))
    for n in (int(w) for w in args.windows.split(",")):
        if n < 1 or n % 2 == 0:
            raise SystemExit("side_by_side: windows are odd: %d" % n)
        k = (n - 1) // 2
        cmds = {
            "tmix": ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", args.clip,
                     "-filter_complex_threads", str(args.threads),
                     "-filter_complex", "tmix=frames=%d:weights='%s'" % (n, tmix_weights(k)), "-f", "null", "-"],
            "engine": zelvane_common + ["--backward", str(k), "--forward", str(k)],
            "module": zelvane_common + ["--backward", str(k), "--forward", str(k), "--engine", "module"],
        }
        runs = {name: [] for name in cmds}
        order = ["engine", "module", "tmix"]
        for r in range(args.rounds):
            for name in order if r % 2 == 0 else list(reversed(order)):
                x = run(cmds[name])
                x["fps"] = args.frames / x["seconds"]
                runs[name].append(x)
                print("%-7d %-7s %8.2f %9.2f %5.1fx %8.0f %d" % (n, name, x["seconds"], x["fps"],
                                                                x["cpu_seconds"] / x["seconds"], x["peak_mb"], r + 1),
                      flush=True)
        med = {name: median([x["seconds"] for x in v]) for name, v in runs.items()}
        peak = {name: max(x["peak_mb"] for x in v) for name, v in runs.items()}
        ratio = {name: med["tmix"] / med[name] for name in ("engine", "module")}
        print("window %d: engine %.2f s, module %.2f s, tmix %.2f s; tmix / engine %.2f (target %.0f), "
              "tmix / module %.2f; peak MB engine %.0f, module %.0f, tmix %.0f" %
              (n, med["engine"], med["module"], med["tmix"], ratio["engine"], targets.get(n, 0), ratio["module"],
               peak["engine"], peak["module"], peak["tmix"]), flush=True)
        results.append({"window": n, "counts": [k, k], "tmix_weights": tmix_weights(k), "runs": runs,
                        "median_seconds": med, "median_fps": {m: args.frames / s for m, s in med.items()},
                        "peak_mb": peak, "ratio": ratio, "target": targets.get(n),
                        "commands": {m: " ".join(c) for m, c in cmds.items()}})
    return results


def startup(args):
    """Whole-process runs of `zelvane info` and of a one-frame render: min and median."""
    small = os.path.join(os.path.dirname(os.path.abspath(args.clip)), "clip_1080p_ffv1_24.mkv")
    if not os.path.exists(small):
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", args.clip,
                        "-frames:v", "24", "-c:v", "ffv1", "-pix_fmt", "bgra", small], check=True)
    cmds = {"info": [args.zelvane, "info"],
            "one frame, raw clip": [args.zelvane, "render", args.clip, "/dev/null", "--frames", "0-0", "--quiet"],
            "one frame, 24-frame FFV1 clip": [args.zelvane, "render", small, "/dev/null", "--frames", "0-0",
                                             "--quiet"],
            "ffmpeg -version": ["ffmpeg", "-hide_banner", "-version"]}
    out = {}
    for name, cmd in cmds.items():
        run(cmd)  # warm
        walls = [run(cmd)["seconds"] for _ in range(args.startup_runs)]
        out[name] = {"min": min(walls), "median": median(walls), "runs": len(walls), "command": " ".join(cmd)}
        print("start-up: %-30s min %.3f s, median %.3f s (%d runs; target 0.1 s for zelvane)" %
              (name, min(walls), median(walls), len(walls)), flush=True)
    return out


def memory(args, zelvane_common):
    """Peak resident memory at a window of 5 into every output, 1080p and 3840x2160, beside tmix's."""
    clips = [("1920x1080", args.clip, args.frames)]
    four_k = os.path.join(os.path.dirname(os.path.abspath(args.clip)), "clip_2160p_rgba_%d.nut" % args.frames_4k)
    make_clip(four_k, args.frames_4k, 3840, 2160, 24)
    clips.append(("3840x2160", four_k, args.frames_4k))
    encoders = {  # what the renderer writes for each extension, for ffmpeg to write after tmix
        "null": ["-f", "null", "-"],
        "nut": ["-c:v", "rawvideo", "-pix_fmt", "rgba"],
        "mkv": ["-c:v", "ffv1", "-level", "3", "-slices", "16", "-g", "1", "-pix_fmt", "bgra"],
        "mov": ["-c:v", "prores_ks", "-profile:v", "4", "-pix_fmt", "yuva444p10le"],
        "mp4": ["-c:v", "libx264", "-crf", "16", "-pix_fmt", "yuv420p"],
    }
    out = []
    work = tempfile.mkdtemp(prefix="zelvane-bench-")
    try:
        for size, clip, frames in clips:
            for ext, enc in encoders.items():
                target = "/dev/null" if ext == "null" else os.path.join(work, "out." + ext)
                ours = [c if c != args.clip else clip for c in zelvane_common]
                ours[ours.index("/dev/null")] = target
                z = run(ours + ["--backward", "2", "--forward", "2"])
                t = run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", clip,
                         "-filter_complex_threads", str(args.threads), "-filter_complex",
                         "tmix=frames=5:weights='1 2 3 2 1'"] + enc + ([] if ext == "null" else [target + "." + ext]))
                for f in os.listdir(work):
                    os.remove(os.path.join(work, f))
                print("memory: %s %-4s zelvane %6.0f MB (%.1f s), tmix %6.0f MB (%.1f s)" %
                      (size, ext, z["peak_mb"], z["seconds"], t["peak_mb"], t["seconds"]), flush=True)
                out.append({"size": size, "frames": frames, "output": ext, "zelvane": z, "tmix": t})
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return out


def write_results(path, data, who):
    """The results as JSON at `path`, its folder made first; said on standard output."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w") as f:
        json.dump(data, f, indent=1)
    print(who + ": wrote", path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--zelvane", required=True, help="the renderer program")
    ap.add_argument("--clip", default="build/bench-clip/clip_1080p_rgba_300.nut", help="the raw clip (made when missing)")
    ap.add_argument("--frames", type=int, default=300, help="frames in the clip (more than the widest window)")
    ap.add_argument("--frames-4k", type=int, default=40, help="frames in the 3840x2160 clip of the memory step")
    ap.add_argument("--windows", default="5,21,253", help="window sizes, odd")
    ap.add_argument("--rounds", type=int, default=2, help="runs of each program per window")
    ap.add_argument("--startup-runs", type=int, default=15, help="runs of each start-up command")
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--cache-mb", type=int, default=3072,
                    help="the renderer's budget: room for the widest window's frames (253 at 1080p: 2.1 GB)")
    ap.add_argument("--steps", default="speed,startup,memory", help="which parts to run")
    ap.add_argument("--out", default="bench/results/side_by_side.json")
    args = ap.parse_args()

    for tool in ("ffmpeg",):
        if shutil.which(tool) is None:
            raise SystemExit("side_by_side: %s not found" % tool)
    make_clip(args.clip, args.frames, 1920, 1080, 24)
    steps = args.steps.split(",")
    zelvane_common = [args.zelvane, "render", args.clip, "/dev/null", "--threads", str(args.threads),
                      "--cache-mb", str(args.cache_mb), "--overwrite", "--quiet"]
    data = {"clip": {"path": args.clip, "frames": args.frames, "size": [1920, 1080], "format": "rgba"},
            "threads": args.threads, "load_before": os.getloadavg(), "started": time.strftime("%Y-%m-%dT%H:%M:%SZ",
                                                                                             time.gmtime())}
    if "startup" in steps:
        data["startup"] = startup(args)
    if "speed" in steps:
        data["windows"] = speed(args, zelvane_common)
    if "memory" in steps:
        data["memory"] = memory(args, zelvane_common)
    data["load_after"] = os.getloadavg()
    print("load average before %s, after %s" % (" ".join("%.1f" % x for x in data["load_before"]),
                                                " ".join("%.1f" % x for x in data["load_after"])))
    write_results(args.out, data, "side_by_side")


if __name__ == "__main__":
    main()

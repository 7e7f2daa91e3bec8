#!/usr/bin/env bash
# Builds the release preset's benchmarks and renderer, runs the pass and whole-frame benchmarks and the
# side-by-side script against FFmpeg tmix, and writes every result into bench/results/ (JSON, the
# summary table and the plot). The JSON stays local (.gitignore); the summary, the plot and
# machine.txt are kept in the repository.
#
# Usage: scripts/bench.sh [passes|frames|frames-kept|side|whole|report ...]   (default: all but whole)
# Environment: BUILD_DIR  a build folder of its own instead of the release preset's build/release
#              REPS       repetitions of each benchmark (default 3)
#              ROUNDS     runs of each program per window in the side-by-side script (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."

steps=("$@")
[ ${#steps[@]} -eq 0 ] && steps=(passes frames frames-kept side report)
reps=${REPS:-3}
results=bench/results
mkdir -p "$results"

bash scripts/install-deps.sh linux

if [ -n "${BUILD_DIR:-}" ]; then
  build=$BUILD_DIR
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVANE_WERROR=ON >/dev/null
else
  build=build/release
  cmake --preset release >/dev/null
fi
cmake --build "$build" --target zelvane_bench_passes zelvane_bench_frames Zelvane zelvane

{
  echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "commit: $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "nproc: $(nproc)"
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
  lscpu | grep -E '^(Model name|CPU\(s\)|Thread|Core|Socket|L1d|L2|L3|NUMA node\(s\))' || true
  grep -E '^MemTotal' /proc/meminfo || true
} >"$results/machine.txt"
cat "$results/machine.txt"

bench_args=(--benchmark_repetitions="$reps" --benchmark_report_aggregates_only=false
            --benchmark_out_format=json)
for step in "${steps[@]}"; do
  case "$step" in
    passes) "$build/bench/zelvane_bench_passes" "${bench_args[@]}" --benchmark_out="$results/passes.json" ;;
    frames) "$build/bench/zelvane_bench_frames" "${bench_args[@]}" --benchmark_out="$results/frames.json" ;;
    # The same frames with freed memory kept by the allocator for the next frame (glibc's tunables: no
    # mmap for large blocks, no trimming): what a host's own memory pool gives, against fresh pages
    # faulted in for every buffer and world.
    frames-kept) GLIBC_TUNABLES=glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=4294967295 \
      "$build/bench/zelvane_bench_frames" "${bench_args[@]}" --benchmark_filter='/counts:(1,1|2,2|10,10)/' \
      --benchmark_out="$results/frames_kept.json" ;;
    side) /usr/bin/python3 bench/side_by_side.py --zelvane "$build/tools/zelvane/zelvane" --rounds "${ROUNDS:-2}" \
            --clip "$build/bench-clip/clip_1080p_rgba_300.nut" --frames 300 --out "$results/side_by_side.json" ;;
    # The whole process paired with tmix and ffmpeg's decode by farm-bench, and --cache-mb as a bound.
    whole) /usr/bin/python3 bench/whole_process.py --zelvane "$build/tools/zelvane/zelvane" \
             --clip "$build/bench-clip/clip_1080p_rgba_300.nut" --clip-4k "$build/bench-clip/clip_2160p_rgba_40.nut" \
             --out "$results/whole_process.json" ;;
    report) /usr/bin/python3 bench/report.py "$results" && /usr/bin/python3 bench/plot.py "$results" ;;
    *) echo "bench.sh: unknown step '$step' (passes, frames, frames-kept, side, whole, report)" >&2; exit 2 ;;
  esac
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$results/machine.txt"

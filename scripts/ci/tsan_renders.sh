#!/usr/bin/env bash
# Short renders through the thread-sanitizer build of the renderer: one to each kind of output, and
# the paths whose threads differ (an intra-only movie on several decoders, a frame-threaded one on
# one, an image sequence, the module's iterate pool, the engine's groups, the copy path). A report
# fails the render that made it; the reports are printed.
# Usage: scripts/ci/tsan_renders.sh BUILD_DIR   (the tsan preset's tree, zelvane built)
set -uo pipefail
build=${1:?usage: tsan_renders.sh BUILD_DIR}
zelvane=$(realpath "$build/tools/zelvane/zelvane")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

# Accesses made inside the uninstrumented libraries (FFmpeg's own threads, which hand frames back
# through their own atomics) are not checked; every access of ours is.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:log_path=$work/tsan"

ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
ff -f lavfi -i "testsrc2=s=96x64:r=24:d=1,format=rgba" -c:v ffv1 intra.mkv &&
  ff -f lavfi -i "testsrc2=s=96x64:r=24:d=1,format=rgba" -c:v rawvideo raw.nut &&
  ff -f lavfi -i "testsrc2=s=96x64:r=24:d=1" -c:v libx264 -g 12 -bf 2 -pix_fmt yuv420p inter.mp4 &&
  mkdir -p seq && ff -i intra.mkv seq/in.%04d.png || exit 1

failed=0
# input | output | options (raw.nut: frames converted straight from the decoder's buffer; without
# steps, the source frames themselves handed to the writer's thread)
while IFS='|' read -r input output options; do
  [ -n "$input" ] || continue
  mkdir -p "$(dirname "$output")"
  # shellcheck disable=SC2086 # the options are words
  "$zelvane" render "$input" "$output" --threads 4 -y -q $options
  rc=$?
  if [ "$rc" -ne 0 ] || ls tsan.* >/dev/null 2>&1; then
    echo "tsan render FAILED (exit $rc): $input -> $output $options"
    cat tsan.* 2>/dev/null
    rm -f tsan.*
    failed=1
  else
    echo "tsan render ok: $input -> $output $options"
  fi
done <<'CASES'
intra.mkv|out/ffv1.mkv|--backward 2 --forward 2
intra.mkv|out/prores.mov|--backward 2 --forward 2
intra.mkv|out/h264.mp4|--backward 1 --forward 1
intra.mkv|out/raw.nut|--backward 2 --forward 2
intra.mkv|png/f.%04d.png|--backward 2 --forward 2
intra.mkv|exr/f.%04d.exr|--backward 1 --forward 1 --linear
intra.mkv|/dev/null|--backward 8 --forward 8
intra.mkv|/dev/null|--backward 0 --forward 0
intra.mkv|/dev/null|--backward 2 --forward 2 --engine module --bits 16
inter.mp4|/dev/null|--backward 3 --forward 3
raw.nut|/dev/null|--backward 2 --forward 2
raw.nut|out/copy.mkv|--backward 0 --forward 0
seq/in.%04d.png|out/from-seq.mkv|--backward 2 --forward 2
CASES
exit "$failed"

#!/usr/bin/env bash
# The sanitizer stages: the whole suite (module, host runtime, tools) in the clang tree with address
# and undefined-behaviour sanitizers and fuzzer coverage, a bounded run of the fuzz target over its
# seed corpus, and in the thread-sanitizer tree the threaded tests (the module's frames at once, the
# host runtime's pool, the blend engine) and short renders to every kind of output
# (scripts/ci/tsan_renders.sh). Each stage is timed.
# Usage: scripts/ci/sanitize.sh   (packages: scripts/install-deps.sh linux sanitize)
# Environment: ZELVANE_JOBS (default: all cores), ZELVANE_FUZZ_SECONDS (default 60).
# Trees: build/asan and build/tsan (the presets').
set -uo pipefail
cd "$(dirname "$0")/../.."
source scripts/ci/stages.sh
jobs=${ZELVANE_JOBS:-$(nproc)}
fuzz_seconds=${ZELVANE_FUZZ_SECONDS:-60}

# A sanitizer report fails the program that made it; nothing of ours is suppressed (lsan.supp holds
# leaks wholly inside third-party libraries).
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1
export LSAN_OPTIONS=suppressions=$PWD/scripts/ci/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

fuzz_run() {
  local work
  work=$(mktemp -d)
  # New inputs go to the scratch directory; the seeds in fuzz/corpus are only read.
  build/asan/fuzz/zelvane_frame_fuzz -max_total_time="$fuzz_seconds" -timeout=20 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work" fuzz/corpus 2>&1 | grep -v -E '^#[0-9]+\s+(NEW|REDUCE|pulse)'
  local rc=${PIPESTATUS[0]}
  [ "$rc" -eq 0 ] || ls -l "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* 2>/dev/null
  rm -rf "$work"
  return "$rc"
}

stage "asan: configure" cmake --preset asan &&
  stage "asan: build" cmake --build --preset asan --parallel "$jobs" &&
  stage "asan: tests" ctest --preset asan --parallel "$jobs"
stage "asan: fuzz ${fuzz_seconds} s" fuzz_run
stage "tsan: configure" cmake --preset tsan &&
  stage "tsan: build the threaded tests and the renderer" cmake --build --preset tsan --parallel "$jobs" \
    --target zelvane_concurrency_tests zelvane_engine_tests zelvane_unit_tests zelvane &&
  stage "tsan: threaded tests" ctest --preset tsan \
    -R '^(ConcurrentFrames\.|Engine|EverySet/EngineSizes\.|IteratePoolTasks\.|ScriptHost\.Iterate)' &&
  stage "tsan: renders" bash scripts/ci/tsan_renders.sh build/tsan
stages_summary

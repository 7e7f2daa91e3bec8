# Timed stages for the CI and test scripts (sourced):
#   stage NAME COMMAND [ARGS...]   runs the command, prints its elapsed time, records the result
#   stages_summary                 prints every stage's result and time; fails if any stage failed
_stage_lines=()
_stage_failed=0

_stage_now() { date +%s.%N; }
_stage_secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

stage() {
  local name=$1
  shift
  local start end rc=0
  echo
  echo "==> ${name}"
  start=$(_stage_now)
  "$@" || rc=$?
  end=$(_stage_now)
  local secs
  secs=$(_stage_secs "$start" "$end")
  if [ "$rc" -eq 0 ]; then
    echo "<== ${name}: ok, ${secs} s"
    _stage_lines+=("ok      ${secs} s  ${name}")
  else
    echo "<== ${name}: FAILED (exit ${rc}), ${secs} s"
    _stage_lines+=("FAILED  ${secs} s  ${name}")
    _stage_failed=1
  fi
  return "$rc"
}

stages_summary() {
  echo
  echo "== stages"
  printf '  %s\n' "${_stage_lines[@]}"
  return "$_stage_failed"
}

#!/usr/bin/env bash
# The renderer on a render farm: a throw-away Slurm cluster on 127.0.0.1 (a controller and two
# nodes, all state in a scratch folder, ports of its own, the daemons stopped by their ids on the
# way out) renders a 2-second clip with audio and timecode as a 4-task job array and a join, which
# must hold what a whole render holds (ffmpeg's packet checksums of the video, the audio's samples,
# the tags). A task that fails cancels the join and leaves no output; submitted again, it completes.
# Usage: slurm_cluster.sh BUILD_DIR SCRATCH_DIR. Exits 77 (skipped) where Slurm cannot start.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$2
program=$build/tools/zelvane/zelvane

skip() { echo "SKIP: $*" >&2; exit 77; }
for tool in slurmctld slurmd sbatch squeue scontrol sinfo ffmpeg ffprobe python3; do
  command -v "$tool" >/dev/null || skip "$tool is missing (bash scripts/install-deps.sh farm)"
done
[ -d /sys/fs/cgroup ] || skip "no /sys/fs/cgroup, which slurmd needs"
[ -x "$program" ] || { echo "no program at $program" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"/{state,spool,log,run,out}
work=$(cd "$work" && pwd)
pids=()
stop() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
}
trap stop EXIT

# Free ports on the loopback interface: the controller's and one for each node.
read -r ctld_port port1 port2 < <(python3 -c '
import socket
s = [socket.socket() for _ in range(3)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
host=$(hostname -s)
user=$(id -un)
cpus=$(nproc)
node_cpus=$((cpus >= 2 ? 2 : 1))
export SLURM_CONF=$work/slurm.conf
cat >"$SLURM_CONF" <<CONF
ClusterName=zelvane
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmUser=$user
SlurmdUser=$user
AuthType=auth/none
CredType=cred/none
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool/%n
SlurmctldPidFile=$work/run/slurmctld.pid
SlurmdPidFile=$work/run/slurmd-%n.pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd-%n.log
ProctrackType=proctrack/pgid
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/builtin
MpiDefault=none
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
ReturnToService=2
MinJobAge=600
KillWait=5
SchedulerParameters=sched_interval=1
NodeName=node1 NodeHostname=$host NodeAddr=127.0.0.1 Port=$port1 CPUs=$node_cpus RealMemory=4096 State=UNKNOWN
NodeName=node2 NodeHostname=$host NodeAddr=127.0.0.1 Port=$port2 CPUs=$node_cpus RealMemory=4096 State=UNKNOWN
PartitionName=farm Nodes=node1,node2 Default=YES MaxTime=INFINITE State=UP
CONF

slurmctld -D -i -f "$SLURM_CONF" >"$work/log/slurmctld.out" 2>&1 &
pids+=($!)
for node in node1 node2; do
  slurmd -D -N "$node" -f "$SLURM_CONF" >"$work/log/slurmd-$node.out" 2>&1 &
  pids+=($!)
done
up=0
for _ in $(seq 200); do
  states=$(sinfo -h -N -o %T 2>/dev/null | sort -u | tr '\n' ' ')
  if [ "$states" = "idle " ]; then up=1; break; fi
  sleep 0.1
done
if [ $up -ne 1 ]; then
  tail -n 5 "$work"/log/*.log "$work"/log/*.out >&2 || true
  skip "the Slurm cluster did not start (node states: ${states:-none}; logs in $work/log)"
fi
echo "cluster up: nodes $(sinfo -h -N -o '%N:%T' | tr '\n' ' ')"

fail() { echo "FAIL: $*" >&2; exit 1; }
# Waits until a job has left the queue; prints its final state.
finished() {
  local state=""
  for _ in $(seq 1200); do
    state=$(scontrol show job "$1" 2>/dev/null | sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p' | head -n 1)
    case "$state" in COMPLETED | FAILED | CANCELLED | TIMEOUT | NODE_FAIL | OUT_OF_MEMORY | "") break ;; esac
    sleep 0.1
  done
  echo "$state"
}
# What ffmpeg sees of a movie: video packets, audio samples, tags.
contents() {
  ffmpeg -nostdin -v error -i "$1" -map 0:v -c copy -f framemd5 - | grep -v '^#'
  ffmpeg -nostdin -v error -i "$1" -map 0:a -c:a pcm_s32le -f framemd5 - | grep -v '^#'
  ffprobe -v error -show_entries format_tags -of flat "$1"
}
job_of() { sed -n "s/^$1: job \([0-9]*\).*/\1/p"; }

clip=$work/clip.mov
ffmpeg -nostdin -v error -f lavfi -i testsrc2=s=96x64:r=24:d=2 -f lavfi -i anoisesrc=r=48000:d=2:seed=9 \
  -timecode 01:00:10:00 -metadata title=Farm -c:v prores_ks -c:a pcm_s16le "$clip"
"$program" render "$clip" "$work/whole.mov" --backward 2 --forward 2 -q

# A 4-task array and its join.
submitted=$("$program" farm slurm "$clip" "$work/out/shot.mov" --chunk-size 12 --backward 2 --forward 2 \
  --cpus-per-task "$node_cpus" --submit 2>/dev/null)
echo "$submitted"
render=$(job_of render <<<"$submitted")
join=$(job_of join <<<"$submitted")
[ -n "$render" ] && [ -n "$join" ] || fail "no job ids in: $submitted"
state=$(finished "$join")
[ "$state" = COMPLETED ] || { cat "$work"/out/shot.mov.farm/logs/* >&2 || true; fail "the join ended $state"; }
[ "$(contents "$work/out/shot.mov")" = "$(contents "$work/whole.mov")" ] || fail "the joined movie differs from the whole render"
grep -q "; $node_cpus thread" "$work/out/shot.mov.farm/logs/render-0.log" ||
  { cat "$work/out/shot.mov.farm/logs/render-0.log" >&2; fail "a task did not render on its $node_cpus CPUs"; }
echo "joined: the same video packets, audio samples and tags as the whole render; tasks on $node_cpus threads"

# Task 2 fails (its chunk's name is taken by a folder): the join is cancelled and nothing is written. The
# jobs folder's name holds what sbatch reads as a pattern in a log's name: the logs land in it all the same.
jobs=$work/jobs2-50%a
"$program" farm slurm "$clip" "$work/out/again.mov" --chunk-size 12 --backward 2 --forward 2 --jobs "$jobs" >/dev/null 2>&1
mkdir -p "$jobs/chunks/chunk-0002.mov"
submitted=$(bash "$jobs/submit.sh")
render=$(job_of render <<<"$submitted")
join=$(job_of join <<<"$submitted")
state=$(finished "$join")
[ "$state" = CANCELLED ] || [ "$state" = "" ] || fail "the join of a failed task ended $state, not cancelled"
[ ! -e "$work/out/again.mov" ] || fail "a failed task left an output"
grep -q "Resubmit it with: bash .*submit.sh 2" "$jobs/logs/render-2.log" || fail "task 2's log does not say how to resubmit it"
echo "a failed task: the join cancelled ($state), no output, the log says how to resubmit it"

# Submitted again on its own, as the log says (sbatch --array=2): the task, the last chunk in place,
# submits the join, and the movie completes.
rmdir "$jobs/chunks/chunk-0002.mov"
again=$(sbatch --parsable --array=2 "$jobs/render.sbatch")
state=$(finished "${again%%;*}")
join=$(sed -n 's/.*the join is job \([0-9]*\).*/\1/p' "$jobs/logs/render-2.log")
[ -n "$join" ] || { cat "$jobs/logs/render-2.log" >&2; fail "task 2, run again ($state), submitted no join"; }
state=$(finished "$join")
[ "$state" = COMPLETED ] || { cat "$jobs"/logs/* >&2 || true; fail "the join after resubmitting ended $state"; }
[ "$(contents "$work/out/again.mov")" = "$(contents "$work/whole.mov")" ] || fail "the resubmitted render differs"
echo "resubmitted task 2 (sbatch --array=2): it submitted the join, which completed the same as the whole render"

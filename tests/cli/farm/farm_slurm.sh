#!/usr/bin/env bash
# defocara farm end to end on a real Slurm: run inside `scripts/slurm-local
# run` (which sets SLURM_CONF and stops the cluster afterwards).
#
# The 48-frame demo shot goes out in chunks of 8, at most 3 running, with
# the options a site passes on to Slurm. One task is cancelled while it
# runs (a lease on its input frame 21 keeps it waiting to open that frame,
# with frames 17-20 done); frame 35 is damaged, so its chunk fails. Retries
# then finish the shot without rendering a finished frame again, and every
# frame has the bytes of one local render. Each task's log starts with its
# head, and status tells by its exit status how far the shot is.
#
#   farm_slurm.sh DEFOCARA HOLD_LEASE
set -euo pipefail
defocara=$(realpath "$1")
hold_lease=$(realpath "$2")
: "${SLURM_CONF:?run under scripts/slurm-local run}"

work=$(mktemp -d "${TMPDIR:-/tmp}/defocara-farm.XXXXXX")
lease_pid="" shm=""
cleanup() {
  [ -z "$lease_pid" ] || kill "$lease_pid" 2>/dev/null || true
  [ -z "$shm" ] || rm -rf "$shm"
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_STATE_HOME=$work/state  # the job index, kept out of the user's home
cd "$work"

fail() {
  echo "FAIL: $*" >&2
  for log in out/out.farm/*.log; do [ -f "$log" ] && { echo "--- $log" >&2; tail -n 5 "$log" >&2; }; done
  exit 1
}
# has TEXT PATTERN WHAT: the text holds the (grep -E) pattern.
has() { grep -Eq -- "$2" <<<"$1" || fail "$3: no \"$2\" in:"$'\n'"$1"; }
# wait_until SECONDS WHAT COMMAND...: polls the command until it succeeds.
wait_until() {
  local secs=$1 what=$2
  shift 2
  for _ in $(seq $((secs * 5))); do
    "$@" && return 0
    sleep 0.2
  done
  fail "waited ${secs} s for $what"
}
# Inode and modification time of every output: a frame rendered again is a new file.
fingerprints() { for f in out/out.*.exr; do stat -c '%n %i %y' "$f"; done; }
frame() { printf 'scene/scene.%04d.exr' "$1"; }

focus=(--focal-plane 1:3,48:11 --thickness 1 --max-radius 15)

echo "== the shot, and one local render of it"
mkdir scene ref out
"$defocara" demo 'scene/scene.#.exr' --scene-only -q
[ "$(ls scene | wc -l)" -eq 48 ] || fail "the demo shot has not 48 frames"
"$defocara" render 'scene/scene.#.exr' 'ref/out.#.exr' --frames 1-48 "${focus[@]}" -q

echo "== paths the nodes may not see, and a dry run"
case $work in
  /tmp/*)
    set +e
    msg=$("$defocara" farm submit 'scene/scene.#.exr' 'out/out.#.exr' --frames 1-48 --chunk 8 2>&1)
    status=$?
    set -e
    [ "$status" -eq 2 ] || fail "a shot under /tmp was submitted (status $status)"
    has "$msg" "scene.#.exr: under /tmp, .*--allow-local-paths" "the refusal"
    ;;
esac
jobs_before=$(squeue -h -t all | wc -l)
script=$("$defocara" farm submit 'scene/scene.#.exr' 'out/out.#.exr' --frames 1-48 --chunk 8 \
  --max-running 3 --allow-local-paths --dry-run "${focus[@]}")
has "$script" "^#SBATCH --array=0-5%3$" "the dry run's script"
has "$script" "^exec '.*/defocara' 'render' '$work/scene/scene.#.exr' '$work/out/out.#.exr' .*--skip-existing" \
  "the dry run's script"
[ "$(squeue -h -t all | wc -l)" -eq "$jobs_before" ] || fail "the dry run submitted a job"
[ ! -e out/out.farm ] || fail "the dry run wrote its folder"
set +e
msg=$("$defocara" farm submit 'nothere/b.#.exr' 'out/out.#.exr' --frames 1-2 --chunk 1 --allow-local-paths 2>&1)
status=$?
set -e
[ "$status" -eq 1 ] || fail "a shot of missing inputs was submitted (status $status)"
has "$msg" "^defocara: $work/nothere/b.0001.exr: no such file$" "the missing input's refusal"
[ "$(squeue -h -t all | wc -l)" -eq "$jobs_before" ] || fail "a shot of missing inputs was submitted"

echo "== submit: opening frame 21 waits, frame 35 is damaged"
# A lease on the file: opening it waits until the lease goes (stat does not).
start_lease() {
  "$hold_lease" "$1" >lease.out 2>&1 &
  lease_pid=$!
  for _ in $(seq 50); do
    grep -q '^held$' lease.out && return 0
    kill -0 "$lease_pid" 2>/dev/null || { lease_pid=""; return 1; }
    sleep 0.1
  done
  return 1
}
if ! start_lease "$(frame 21)"; then
  # This file system takes no leases: frame 21 from memory, through a link.
  shm=$(mktemp -d /dev/shm/defocara-farm.XXXXXX) || fail "no lease on frame 21: $(cat lease.out)"
  mv "$(frame 21)" "$shm/"
  ln -s "$shm/$(basename "$(frame 21)")" "$(frame 21)"
  start_lease "$shm/$(basename "$(frame 21)")" || fail "no file system here takes leases: $(cat lease.out)"
fi
cp "$(frame 35)" keep35.exr
head -c 300000 keep35.exr >"$(frame 35)"
job=$("$defocara" farm submit 'scene/scene.#.exr' 'out/out.#.exr' --frames 1-48 --chunk 8 \
  --max-running 3 --allow-local-paths "${focus[@]}" \
  --mem 64M --account shots --qos normal --constraint local --sbatch-arg=--comment=defocara-farm-test)
[[ "$job" =~ ^[0-9]+$ ]] || fail "submit printed \"$job\", not a job id"
# What a site passes on reaches the scheduler (the QOS shows only with accounting).
job_info=$(scontrol show job "$job")
for want in "Account=shots" "MinMemoryNode=64M" "Features=local" "Comment=defocara-farm-test"; do
  has "$job_info" "$want" "the job's settings"
done
# The record is kept under the cluster's name.
[ "$(cat "$XDG_STATE_HOME/defocara/farm-jobs/defocara-local/$job")" = "$work/out/out.farm" ] ||
  fail "no pointer to the record under the cluster's name"
most=0
task2_waits() {
  local running
  running=$(squeue -h -r -j "$job" -t running | wc -l)
  [ "$running" -le "$most" ] || most=$running
  [ "$(squeue -h -j "${job}_2" -o %T 2>/dev/null)" = RUNNING ] &&
    [ -f out/out.0017.exr ] && [ -f out/out.0018.exr ] && [ -f out/out.0019.exr ] && [ -f out/out.0020.exr ]
}
wait_until 300 "task 2 to render frames 17-20 and wait at 21" task2_waits
set +e
running_out=$("$defocara" farm status "$job")
status=$?
set -e
[ "$status" -eq 3 ] || fail "status said $status while task 2 runs"
has "$running_out" "^task 2 +frames 17-24 +running" "task 2 while it runs"
scancel "${job}_2"
set +e
status_out=$("$defocara" farm status "$job" --wait 2>follow.err)
status=$?
set -e
echo "$status_out"
[ "$status" -eq 1 ] || fail "status --wait said $status with frames missing"
has "$(cat follow.err)" "^PROGRESS: [0-9]+%$" "--wait's progress"
[ "$(tail -n 1 follow.err)" = "PROGRESS: 89%" ] || fail "--wait's last progress: $(tail -n 1 follow.err)"
[ "$most" -le 3 ] || fail "$most tasks ran at once, more than --max-running 3"
has "$status_out" "^task 2 +frames 17-24 +cancelled +4 of 8 frames; missing 21-24" "task 2's status"
has "$status_out" "^task 4 +frames 33-40 +failed +7 of 8 frames; missing 35; log $work/out/out.farm/${job}_4.log" \
  "task 4's status"
has "$status_out" "^    frame 35: $work/scene/scene.0035.exr: " "task 4's failed frame"
has "$status_out" "^43 of 48 frames done; tasks: 0 pending, 0 running, 1 failed, 1 cancelled, 4 done$" "the progress line"
[ "$(squeue -h -t all -j "${job}_4" -o %T)" = FAILED ] || fail "the scheduler has not marked task 4 failed"
for t in 0 1 2 3 4 5; do [ -s "out/out.farm/${job}_$t.log" ] || fail "no log of task $t"; done
# Each log starts with the task's head: which, where, what build, what command, when.
log=out/out.farm/${job}_5.log
head -n 5 "$log" >head.txt
has "$(sed -n 1p head.txt)" "^job: ${job}_5 \(frames 41-48\)$" "the log's head"
has "$(sed -n 2p head.txt)" "^host: $(uname -n)$" "the log's head"
has "$(sed -n 3p head.txt)" "^version: defocara [0-9]+\.[0-9]+\.[0-9]+" "the log's head"
has "$(sed -n 4p head.txt)" "^command: '$defocara' 'render' '$work/scene/scene.#.exr' .* --frames=41-48 --skip-existing --threads 1$" \
  "the log's head"
has "$(sed -n 5p head.txt)" "^started: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{4}$" "the log's head"

echo "== retry: the cancelled chunk finishes; the damaged frame fails again"
kill "$lease_pid"
wait "$lease_pid" 2>/dev/null || true
lease_pid=""
before=$(fingerprints)
retry=$("$defocara" farm retry "$job")
[[ "$retry" =~ ^[0-9]+$ ]] && [ "$retry" != "$job" ] || fail "retry printed \"$retry\""
set +e
status_out=$("$defocara" farm status "$job" --wait 2>/dev/null)
status=$?
set -e
[ "$status" -eq 1 ] || fail "status --wait said $status with frame 35 still missing"
has "$status_out" "^retried as job $retry: tasks 2, 4$" "the retry's line"
has "$status_out" "^task 2 +frames 17-24 +done" "task 2 after the retry"
has "$status_out" "^task 4 +frames 33-40 +failed .*${retry}_4.log" "task 4 after the retry"
has "$(cat "out/out.farm/${retry}_2.log")" "^4 of 8 frames already rendered, skipped$" "the retried task's log"
has "$(cat "out/out.farm/${retry}_4.log")" "^7 of 8 frames already rendered, skipped$" "the retried task's log"
unchanged=$(comm -23 <(echo "$before") <(fingerprints))
[ -z "$unchanged" ] || fail "frames finished before the retry were written again:"$'\n'"$unchanged"

echo "== the damaged frame repaired, a retry by the retry's id completes the shot"
cp keep35.exr "$(frame 35)"
before=$(fingerprints)
last=$("$defocara" farm retry "$retry" --wait 2>/dev/null) || fail "the last retry did not finish the shot"
last=${last%%$'\n'*}
"$defocara" farm status "$job" >status.txt
status_out=$(cat status.txt)
echo "$status_out"
has "$status_out" "^retried as job $last: tasks 4$" "the second retry"
has "$status_out" "^48 of 48 frames done; tasks: 0 pending, 0 running, 0 failed, 0 cancelled, 6 done$" "the finished shot"
[ -z "$(comm -23 <(echo "$before") <(fingerprints))" ] || fail "finished frames were written again"
nothing=$("$defocara" farm retry "$job" 2>&1)
has "$nothing" "^nothing to retry: 48 of 48 frames done" "a retry of a finished shot"

echo "== every frame as one local render made it"
for f in $(seq 1 48); do
  n=$(printf '%04d' "$f")
  cmp -s "ref/out.$n.exr" "out/out.$n.exr" || fail "frame $f differs from the local render"
done
echo "PASS"

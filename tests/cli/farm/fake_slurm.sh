#!/bin/sh
# A stand-in for Slurm's sbatch, squeue and scontrol (linked under those
# names), for the farm's tests that need a scheduler's answers but no
# scheduler. Everything lives in the folder $FAKE_SLURM:
#   cluster         the cluster's name (ClusterName), "test" when absent
#   max-array-size  MaxArraySize, 1001 when absent
#   next-id         the next job id sbatch hands out (1 when absent)
#   name-cluster    when present, sbatch answers "ID;CLUSTER" with the
#                   cluster it holds
#   sbatch.args     every sbatch call's arguments, one a line, then "--"
#   jobs/ID         what squeue says of job ID's tasks: lines "TASK STATE" or
#                   "TASK STATE EXIT_CODE";
#                   after each squeue, jobs/ID.next (when there) takes its place
set -eu
state=${FAKE_SLURM:?}
mkdir -p "$state/jobs"
cluster=$(cat "$state/cluster" 2>/dev/null || echo test)

case $(basename "$0") in
  scontrol)
    [ "$*" = "show config" ] || { echo "scontrol: error: only show config here" >&2; exit 1; }
    echo "Configuration data as of 2000-01-01T00:00:00"
    echo "ClusterName             = $cluster"
    echo "MaxArraySize            = $(cat "$state/max-array-size" 2>/dev/null || echo 1001)"
    ;;
  sbatch)
    for a in "$@"; do printf '%s\n' "$a"; done >>"$state/sbatch.args"
    echo -- >>"$state/sbatch.args"
    id=$(cat "$state/next-id" 2>/dev/null || echo 1)
    echo $((id + 1)) >"$state/next-id"
    if [ -e "$state/name-cluster" ]; then echo "$id;$(cat "$state/name-cluster")"; else echo "$id"; fi
    ;;
  squeue)
    # As Slurm's: one unknown job is an error; among several, left out.
    jobs=""
    for a in "$@"; do case $a in --jobs=*) jobs=$(echo "${a#--jobs=}" | tr , ' ') ;; esac; done
    set -- $jobs
    if [ $# -eq 1 ] && [ ! -f "$state/jobs/$1" ]; then
      echo "slurm_load_jobs error: Invalid job id specified" >&2
      exit 1
    fi
    for job in "$@"; do
      [ -f "$state/jobs/$job" ] || continue
      sed "s/^/$job /" "$state/jobs/$job"
      if [ -f "$state/jobs/$job.next" ]; then mv "$state/jobs/$job.next" "$state/jobs/$job"; fi
    done
    ;;
  *)
    echo "fake_slurm.sh: linked under an unknown name: $0" >&2
    exit 1
    ;;
esac

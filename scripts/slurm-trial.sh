#!/usr/bin/env bash
# A real distributed job on Slurm: a one-node cluster on this machine (Debian's slurm-wlm and
# munge, installed with apt-get when missing), the README's array job run with 4 shards against
# the stand-in server on loopback, one task of each array ended mid-run (one by scancel, the
# other by SIGKILL of its zorvane process) and requeued with `scontrol requeue`, then the shards,
# concatenated in shard order, compared byte for byte with one uninterrupted run.
#
#   sudo bash scripts/slurm-trial.sh [WORKDIR]      (default /tmp/zorvane-slurm-trial)
#
# Not part of `npm test`: it needs root (packages, daemons running as root), starts munged,
# slurmctld and slurmd, and takes a minute or more. Everything it writes is under WORKDIR, which
# it empties first: the daemons get their configuration, key, sockets, state and logs there and
# run on their own ports (ZORVANE_SLURM_PORT, default 16817, and the next one); clients are
# pointed there by SLURM_CONF, so nothing under /etc is written. Every process it starts is
# stopped by its PID when it ends, however it ends (a run killed with SIGKILL leaves PID files
# that the next run stops first).
#
# Two arrays run side by side, the same job script but for the output's extension:
#   .jsonl  each row carries its index in the whole input, so the parts concatenated as files
#           are the uninterrupted run's file;
#   .npy    each part is a whole .npy file with its own header, so it is the rows that are
#           concatenated: every part's data after its header, in shard order, against the data
#           of the uninterrupted run, with the same dtype, the same row length and the row
#           counts adding up to its own.
# The uninterrupted run is the same command without --shard, against a second stand-in server
# that answers at once (the stand-in's vectors depend on the text alone).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(realpath -m "${1:-/tmp/zorvane-slurm-trial}") # the daemons' configuration needs it whole
ctld_port=${ZORVANE_SLURM_PORT:-16817}
slurmd_port=$((ctld_port + 1))
corpus_lines=${ZORVANE_TRIAL_LINES:-120000}
latency_ms=${ZORVANE_TRIAL_LATENCY_MS:-2500}
shards=4
victims=(1 2) # the task killed in the .npy array (by scancel), and in the .jsonl one (by kill)
job_timeout=${ZORVANE_TRIAL_JOB_TIMEOUT:-900}
started_at=$SECONDS

say() { echo "slurm-trial [$((SECONDS - started_at)) s]: $*"; }
fail() {
  echo "slurm-trial: FAILED: $*" >&2
  exit 1
}

if [ "$(id -u)" -ne 0 ]; then fail "needs root (apt-get, munged and the Slurm daemons as root)"; fi
case $work in
  / | /tmp | /var/tmp | "$HOME") fail "WORKDIR $work would be emptied: give a folder of its own" ;;
esac

# Polls COMMAND every 0.2 s until it succeeds, for at most SECONDS; fails naming WHAT.
wait_for() {
  local what=$1 limit=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@"; do
    check_alive
    if [ "$SECONDS" -ge "$deadline" ]; then
      show_logs
      fail "$what: not within $limit s"
    fi
    sleep 0.2
  done
}

# A daemon or server that exited while waited on fails the trial at once, not at the timeout.
check_alive() {
  local i
  for ((i = 0; i < ${#started[@]}; i += 2)); do
    if [ ! -d "/proc/${started[$((i + 1))]}" ]; then
      show_logs
      fail "${started[$i]} (${started[$((i + 1))]}) exited"
    fi
  done
}

show_logs() {
  local f
  for f in "$work"/log/*.log "$work"/log/*.out; do
    [ -s "$f" ] || continue
    echo "--- the end of $f" >&2
    tail -15 "$f" >&2
  done
}

# --- processes started here: NAME PID pairs, stopped in reverse order ---------------------------
started=()

# Records NAME's PID and the name its process runs under (COMM), under WORKDIR too, so that a
# later run can stop it when this one was killed. COMM is given, not read: just after `&` the
# process may still be the shell that is about to exec it.
remember() {
  local name=$1 pid=$2 comm=$3
  started+=("$name" "$pid")
  echo "$pid $comm" > "$work/run/$name.pid"
}

# Stops PID by SIGTERM, then SIGKILL after 15 s; only while it is still the process named COMM.
stop_pid() {
  local pid=$1 comm=$2
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$comm" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 75); do
    [ -d "/proc/$pid" ] || return 0
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$comm" ] || return 0
    sleep 0.2
  done
  echo "slurm-trial: $comm ($pid) still running after 15 s: SIGKILL" >&2
  kill -KILL "$pid" 2>/dev/null || true
}

cluster_up=false
stop_all() {
  local status=$?
  trap - EXIT INT TERM
  # Jobs first, while slurmctld and slurmd still run: their tasks end with them.
  if $cluster_up; then
    scancel --quiet --full --user=root 2>/dev/null || true
    local deadline=$((SECONDS + 30))
    while [ -n "$(squeue -h -o %i 2> /dev/null)" ] && [ "$SECONDS" -lt "$deadline" ]; do
      sleep 0.5
    done
  fi
  local i
  for ((i = ${#started[@]} - 2; i >= 0; i -= 2)); do
    local name=${started[$i]} pid=${started[$((i + 1))]}
    stop_pid "$pid" "$(cut -d' ' -f2 "$work/run/$name.pid" 2>/dev/null)"
    rm -f "$work/run/$name.pid"
  done
  if [ -n "$policy_rc_made" ]; then rm -f /usr/sbin/policy-rc.d; fi
  if [ "$status" -eq 0 ]; then
    say "all stopped; the whole trial took $((SECONDS - started_at)) s"
  elif [ -d "$work/log" ]; then
    say "stopped everything it started; logs are under $work/log" >&2
  fi
  exit "$status"
}
policy_rc_made=
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step() {
  local name=$1
  shift
  local t0=$SECONDS
  say "$name"
  "$@"
  say "$name: $((SECONDS - t0)) s"
}

# --- steps ---------------------------------------------------------------------------------------

# What a killed earlier run left running: its jobs, while its slurmctld still answers, then the
# processes it recorded.
stop_leftovers() {
  local f pid comm
  if [ -f "$work/run/slurmctld.pid" ] &&
    SLURM_CONF=$work/etc/slurm.conf timeout 10 scontrol ping 2> /dev/null | grep -q 'is UP'; then
    say "cancelling the jobs of an earlier run"
    SLURM_CONF=$work/etc/slurm.conf scancel --full --user=root 2> /dev/null || true
    local deadline=$((SECONDS + 30))
    while [ -n "$(SLURM_CONF=$work/etc/slurm.conf squeue -h -o %i 2> /dev/null)" ] &&
      [ "$SECONDS" -lt "$deadline" ]; do sleep 0.5; done
  fi
  local name
  for name in stand-in-fast stand-in-slow slurmd slurmctld munged; do
    f="$work/run/$name.pid"
    [ -f "$f" ] || continue
    read -r pid comm < "$f" || continue
    say "stopping $comm ($pid) left by an earlier run"
    stop_pid "$pid" "$comm"
  done
}

install_packages() {
  if command -v slurmctld > /dev/null && command -v slurmd > /dev/null &&
    command -v sbatch > /dev/null && command -v munged > /dev/null; then
    say "slurm-wlm and munge are installed"
    return
  fi
  say "installing slurm-wlm and munge with apt-get"
  # The packages' own services stay stopped: this trial runs its own daemons.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    policy_rc_made=yes
  fi
  local log=$work/log/apt.log
  apt-get update -q > "$log" 2>&1 || { tail -20 "$log" >&2; fail "apt-get update (above)"; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends slurm-wlm munge \
    >> "$log" 2>&1 || { tail -20 "$log" >&2; fail "apt-get install slurm-wlm munge (above)"; }
  if [ -n "$policy_rc_made" ]; then
    rm -f /usr/sbin/policy-rc.d
    policy_rc_made=
  fi
}

check_ports() {
  local port
  for port in "$ctld_port" "$slurmd_port"; do
    if (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null; then
      fail "port $port on 127.0.0.1 is taken: set ZORVANE_SLURM_PORT to a free pair"
    fi
  done
}

write_config() {
  local host
  host=$(hostname -s)
  mungekey --create --keyfile="$work/munge/munge.key" 2> /dev/null ||
    dd if=/dev/urandom of="$work/munge/munge.key" bs=1024 count=1 status=none
  chmod 600 "$work/munge/munge.key"
  # A requeued task waits cred_expire seconds before it starts again: 120 by default.
  # Eight CPUs whatever the machine has (config_overrides), so that both arrays run at once
  # even on two cores; the tasks wait on the server, not on the processor.
  cat > "$work/etc/slurm.conf" << EOF
ClusterName=zorvane-trial
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$work/munge/munge.socket,cred_expire=10
CredType=cred/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/run/slurmctld.own-pid
SlurmdPidFile=$work/run/slurmd.own-pid
SlurmctldLogFile=$work/log/slurmctld.log
SlurmdLogFile=$work/log/slurmd.log
SlurmdParameters=config_overrides
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/backfill
MpiDefault=none
JobCompType=jobcomp/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
ReturnToService=2
MinJobAge=3600
KillWait=5
InactiveLimit=0
NodeName=trial0 NodeAddr=127.0.0.1 CPUs=8 RealMemory=1024 State=UNKNOWN
PartitionName=trial Nodes=trial0 Default=YES MaxTime=INFINITE State=UP
EOF
}

start_daemons() {
  munged --foreground --socket="$work/munge/munge.socket" --key-file="$work/munge/munge.key" \
    --pid-file="$work/run/munged.own-pid" --log-file="$work/log/munged.log" \
    --seed-file="$work/munge/munged.seed" > "$work/log/munged.out" 2>&1 &
  remember munged $! munged
  munge_works() {
    munge -n -S "$work/munge/munge.socket" 2> /dev/null |
      unmunge -S "$work/munge/munge.socket" > /dev/null 2>&1
  }
  wait_for "munged answering on $work/munge/munge.socket" 20 munge_works
  slurmctld -D -i -f "$work/etc/slurm.conf" > "$work/log/slurmctld.out" 2>&1 &
  remember slurmctld $! slurmctld
  cluster_up=true
  ctld_up() { scontrol ping 2> /dev/null | grep -q 'is UP'; }
  wait_for "slurmctld answering" 30 ctld_up
  slurmd -D -N trial0 -f "$work/etc/slurm.conf" > "$work/log/slurmd.out" 2>&1 &
  remember slurmd $! slurmd
  node_idle() { sinfo -h -n trial0 -o %t 2> /dev/null | grep -qx idle; }
  wait_for "node trial0 idle in sinfo" 60 node_idle
  sinfo
}

make_corpus() {
  node "$repo/scripts/slurm-trial.js" corpus "$work/job/corpus.txt" "$corpus_lines"
  say "corpus: $(wc -l < "$work/job/corpus.txt") lines, $(stat -c %s "$work/job/corpus.txt") bytes"
}

# Starts a stand-in server with LATENCY ms of delay at most per answer; sets $server_url.
start_server() {
  local name=$1 latency=$2
  node "$repo/examples/stand_in_server.js" 0 "--latency-ms=$latency" \
    > "$work/log/$name.log" 2>&1 &
  remember "$name" $! node
  listening() { grep -q '^listening ' "$work/log/$name.log"; }
  wait_for "$name listening" 20 listening
  server_url=$(sed -n 's/^listening //p' "$work/log/$name.log" | head -1)
  say "$name: $server_url (answers delayed 0 to $latency ms)"
}

# The README's job script but for the server's URL and the number of shards.
write_job_scripts() {
  local ext
  for ext in npy jsonl; do
    cat > "$work/job/embed-$ext.sh" << EOF
#!/bin/sh
zorvane embed --url $slow_url --model my-model --input corpus.txt \\
  --output "out/part-\$SLURM_ARRAY_TASK_ID.$ext" --shard "\$SLURM_ARRAY_TASK_ID/$shards" --resume
EOF
  done
  cat "$work/job/embed-npy.sh"
}

reference_runs() {
  local ext log
  for ext in npy jsonl; do
    log="$work/log/reference-$ext.out"
    (cd "$work/job" && zorvane embed --url "$fast_url" --model my-model --input corpus.txt \
      --output "reference/all.$ext") > "$log" 2>&1 ||
      { cat "$log" >&2; fail "the uninterrupted .$ext run (above)"; }
    echo "  $(tail -1 "$log")"
  done
}

# "STATE EXITCODE" of array task TASK of JOB, from slurmctld's records.
task_state() {
  scontrol -o show job "$1" 2> /dev/null | awk -v task="$2" '
    { st = ""; ex = ""; id = "" }
    { for (i = 1; i <= NF; i++) {
        if ($i ~ /^ArrayTaskId=/) id = substr($i, 13)
        if ($i ~ /^JobState=/) st = substr($i, 10)
        if ($i ~ /^ExitCode=/) ex = substr($i, 10) } }
    id == task { print st, ex; exit }'
}

# "START to END" (times of day) of the last run of array task TASK of JOB.
task_times() {
  scontrol -o show job "$1" 2> /dev/null | awk -v task="$2" '
    { st = ""; en = ""; id = "" }
    { for (i = 1; i <= NF; i++) {
        if ($i ~ /^ArrayTaskId=/) id = substr($i, 13)
        if ($i ~ /^StartTime=/) st = substr($i, 22)
        if ($i ~ /^EndTime=/) en = substr($i, 20) } }
    id == task { print st, "to", en; exit }'
}

# Rows wholly written to FILE so far (0 when there is no file yet).
rows_in() { node "$repo/scripts/slurm-trial.js" rows "$1"; }

submit() {
  local ext=$1 id
  id=$(cd "$work/job" && sbatch --parsable --array=0-$((shards - 1)) --job-name="embed-$ext" \
    --output="logs/slurm-%A_%a.out" --open-mode=append "embed-$ext.sh") ||
    fail "sbatch of embed-$ext.sh"
  echo "${id%%;*}"
}

shard_lines() { echo $((((${1} + 1) * corpus_lines / shards) - (${1} * corpus_lines / shards))); }

# The PID of the `zorvane embed` process of task TASK of JOB: the node process whose environment
# names that array task.
task_process() {
  local dir env
  for dir in /proc/[0-9]*; do
    [ "$(cat "$dir/comm" 2> /dev/null)" = node ] || continue
    env=$(tr '\0' '\n' 2> /dev/null < "$dir/environ") || continue
    grep -qx "SLURM_ARRAY_JOB_ID=$1" <<< "$env" || continue
    grep -qx "SLURM_ARRAY_TASK_ID=$2" <<< "$env" || continue
    echo "${dir#/proc/}"
    return
  done
  return 1
}

# Waits until task TASK of JOB has written some rows but not all, then ends it there: HOW is
# `scancel` (the scheduler cancels it, as at preemption) or `kill` (SIGKILL of the zorvane
# process alone, as when a node's OOM killer picks it; the task fails).
kill_mid_run() {
  local job=$1 task=$2 ext=$3 how=$4
  local file="$work/job/out/part-$task.$ext" total pid
  total=$(shard_lines "$task")
  partly_done() {
    local rows
    rows=$(rows_in "$file")
    [ "$rows" -ge $((total / 3)) ] && [ "$rows" -lt "$total" ]
  }
  wait_for "task $task of $job writing its rows" 120 partly_done
  pid=$(task_process "$job" "$task") || fail "no zorvane process in task ${job}_$task"
  if [ "$how" = scancel ]; then
    scancel "${job}_$task"
    ended() { task_state "$job" "$task" | grep -q '^CANCELLED'; }
  else
    kill -KILL "$pid"
    ended() { task_state "$job" "$task" | grep -q '^FAILED'; }
  fi
  wait_for "task $task of $job ended by $how" 60 ended
  # Its rows are counted once nothing writes them any more (a zombie writes nothing).
  gone() { case $(ps -o stat= -p "$pid") in "" | Z*) true ;; *) false ;; esac; }
  wait_for "the zorvane process ($pid) of task $task of $job gone" 30 gone
  local rows
  rows=$(rows_in "$file")
  [ "$rows" -lt "$total" ] || fail "task $task of $job finished before it was killed"
  killed_rows[$task]=$rows
  say "task ${job}_$task (.$ext) ended by $how (zorvane was PID $pid) at $rows of its $total rows:" \
    "$(task_state "$job" "$task")"
}

requeue() {
  local job=$1 task=$2
  # Refused while the task is still completing: tried again until it is accepted.
  accepted() { scontrol requeue "${job}_$task" 2> "$work/log/requeue.out"; }
  wait_for "scontrol requeue ${job}_$task accepted" 30 accepted
  say "requeued ${job}_$task: $(task_state "$job" "$task")"
}

# Every task of JOB completed with exit code 0.
all_completed() {
  local job=$1 t
  for ((t = 0; t < shards; t++)); do
    [ "$(task_state "$job" "$t")" = "COMPLETED 0:0" ] || return 1
  done
}

no_task_failed() {
  local job=$1 t st
  for ((t = 0; t < shards; t++)); do
    st=$(task_state "$job" "$t")
    case $st in
      FAILED* | NODE_FAIL* | TIMEOUT* | OUT_OF_MEMORY* | "COMPLETED "[1-9]*)
        cat "$work/job/logs/slurm-${job}_$t.out" >&2 || true
        fail "task ${job}_$t: $st"
        ;;
    esac
  done
}

wait_jobs() {
  both_done() {
    no_task_failed "$npy_job" && no_task_failed "$jsonl_job" &&
      all_completed "$npy_job" && all_completed "$jsonl_job"
  }
  wait_for "all tasks of $npy_job and $jsonl_job completed" "$job_timeout" both_done
  local job t summary
  for job in "$npy_job" "$jsonl_job"; do
    for ((t = 0; t < shards; t++)); do
      summary=$(grep -h '^zorvane embed:' "$work/job/logs/slurm-${job}_$t.out" | tail -1)
      echo "  ${job}_$t: $(task_state "$job" "$t"), ran $(task_times "$job" "$t"); ${summary% -> *}"
    done
  done
}

# The requeued task went on from the rows its killed run left.
check_resumed() {
  local job=$1 task=$2 log
  log="$work/job/logs/slurm-${job}_$task.out"
  grep -q "rows after ${killed_rows[$task]} from an earlier run" "$log" ||
    fail "task ${job}_$task did not resume from its ${killed_rows[$task]} rows; its log:
$(cat "$log")"
}

sha256() { sha256sum < "$1" | cut -c1-16; }

compare() {
  local parts=() t
  for ((t = 0; t < shards; t++)); do parts+=("$work/job/out/part-$t.jsonl"); done
  cat "${parts[@]}" > "$work/job/joined.jsonl"
  cmp "$work/job/joined.jsonl" "$work/job/reference/all.jsonl" ||
    fail "the .jsonl parts concatenated differ from the uninterrupted run"
  say ".jsonl: parts 0-3 concatenated = the uninterrupted run," \
    "$(stat -c %s "$work/job/joined.jsonl") bytes, sha256 $(sha256 "$work/job/joined.jsonl")"
  parts=()
  for ((t = 0; t < shards; t++)); do parts+=("$work/job/out/part-$t.npy"); done
  node "$repo/scripts/slurm-trial.js" join-npy "$work/job/reference/all.npy" \
    "$work/job/joined-rows.f32" "${parts[@]}" > "$work/job/npy-shape.txt" ||
    fail "the .npy parts do not fit together (above)"
  cmp "$work/job/joined-rows.f32" "$work/job/joined-rows.f32.reference" ||
    fail "the .npy parts' rows concatenated differ from the uninterrupted run's"
  say ".npy: parts 0-3, rows concatenated = the uninterrupted run's rows:" \
    "$(cat "$work/job/npy-shape.txt"), $(stat -c %s "$work/job/joined-rows.f32") bytes," \
    "sha256 $(sha256 "$work/job/joined-rows.f32")"
}

# --- the trial ------------------------------------------------------------------------------------
# WORKDIR is emptied: only when it is new, empty or one of ours.
if [ -e "$work" ] && [ ! -e "$work/.zorvane-slurm-trial" ] && [ -n "$(ls -A "$work")" ]; then
  fail "$work holds files this trial did not write: give a new or empty WORKDIR"
fi
if [ -d "$work" ]; then stop_leftovers; fi
rm -rf "$work"
mkdir -p "$work"/{etc,munge,state,spool,run,log,bin,job/out,job/logs,job/reference}
# munged wants its socket's folder open to all (execute), its key readable by itself alone.
chmod 755 "$work" "$work/munge"
touch "$work/.zorvane-slurm-trial"
export SLURM_CONF=$work/etc/slurm.conf
# The jobs find the command as a user's install would put it on PATH.
ln -s "$repo/bin/zorvane.js" "$work/bin/zorvane"
export PATH=$work/bin:$PATH
# The stand-in server takes any key; sbatch passes the environment on to the tasks.
export KESTRIX_API_KEY=trial-key
node -e 'require(process.argv[1])' "$repo" 2> "$work/log/addon.log" ||
  fail "the add-on does not load in $repo (bash scripts/build.sh first):" \
    "$(cat "$work/log/addon.log")"

declare -a killed_rows
step "packages" install_packages
check_ports
write_config
step "cluster: munged, slurmctld, slurmd" start_daemons
step "corpus of $corpus_lines lines" make_corpus
start_server stand-in-slow "$latency_ms"
slow_url=$server_url
start_server stand-in-fast 0
fast_url=$server_url
step "job scripts" write_job_scripts
step "uninterrupted runs (.npy, .jsonl)" reference_runs

t0=$SECONDS
npy_job=$(submit npy)
jsonl_job=$(submit jsonl)
say "submitted sbatch --array=0-$((shards - 1)): $npy_job (.npy), $jsonl_job (.jsonl)"
kill_mid_run "$npy_job" "${victims[0]}" npy scancel
kill_mid_run "$jsonl_job" "${victims[1]}" jsonl kill
requeue "$npy_job" "${victims[0]}"
requeue "$jsonl_job" "${victims[1]}"
wait_jobs
check_resumed "$npy_job" "${victims[0]}"
check_resumed "$jsonl_job" "${victims[1]}"
say "jobs, with the kills and requeues: $((SECONDS - t0)) s"
step "byte-for-byte comparison" compare

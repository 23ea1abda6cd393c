#!/bin/sh
# A throwaway one-node Slurm cluster for tests and trials: munged, slurmctld and slurmd with
# their key, configuration, spool and state in one folder, on ports nothing else uses.
#
#   scripts/slurm-cluster.sh start [DIR]   start it and wait until the node is idle
#   scripts/slurm-cluster.sh stop [DIR]    cancel its jobs and stop the daemons it started
#
# DIR defaults to $LIRN_SLURM_DIR, then ${TMPDIR:-/tmp}/lirn-slurm. Clients reach the cluster
# with SLURM_CONF=DIR/slurm.conf (start prints that line). Needs root: slurmd runs jobs as
# their submitter. Exits 3 when the daemons are not installed or cannot start here.
set -eu

command_name=${1:-}
dir=${2:-${LIRN_SLURM_DIR:-${TMPDIR:-/tmp}/lirn-slurm}}
node=lirn-node
partition=lirn

log() { echo "slurm-cluster: $*" >&2; }

# Two TCP ports that are free now, for slurmctld and slurmd.
free_ports() {
  python3 -c 'import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(" ".join(str(x.getsockname()[1]) for x in s))'
}

write_config() {
  host=$(hostname -s)
  set -- $(free_ports)
  cat > "$dir/slurm.conf" <<EOF
ClusterName=lirn
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$1
SlurmdPort=$2
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/munge.socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
SlurmdParameters=config_overrides
MaxArraySize=100001
NodeName=$node NodeHostname=$host NodeAddr=127.0.0.1 CPUs=4 State=UNKNOWN
PartitionName=$partition Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
}

start_munge() {
  mkdir -p "$dir/munge"
  chmod 0700 "$dir/munge"
  mungekey --create --keyfile="$dir/munge/munge.key" >/dev/null 2>&1 ||
    { log "cannot create a munge key"; return 1; }
  munged --socket="$dir/munge/munge.socket" --key-file="$dir/munge/munge.key" \
    --pid-file="$dir/munge/munged.pid" --log-file="$dir/munge/munged.log" \
    --seed-file="$dir/munge/munged.seed" --force ||
    { log "munged did not start (see $dir/munge/munged.log)"; return 1; }
}

# Waits up to $1 tenths of a second for the node to be idle.
wait_idle() {
  tries=$1
  while [ "$tries" -gt 0 ]; do
    state=$(SLURM_CONF="$dir/slurm.conf" sinfo -h -n "$node" -o %T 2>/dev/null || true)
    [ "$state" = idle ] && return 0
    sleep 0.1
    tries=$((tries - 1))
  done
  return 1
}

start() {
  for program in munged mungekey slurmctld slurmd sinfo sbatch python3; do
    command -v "$program" >/dev/null 2>&1 || { log "$program is not installed (run scripts/setup.sh)"; exit 3; }
  done
  [ "$(id -u)" -eq 0 ] || { log "the daemons need root"; exit 3; }
  [ -e "$dir/slurm.conf" ] && stop
  rm -rf "$dir"
  mkdir -p "$dir/state" "$dir/spool"
  write_config
  if ! start_munge; then stop; exit 3; fi
  # -c: a cold start, no state from an earlier cluster in this folder.
  if ! slurmctld -c -f "$dir/slurm.conf" || ! slurmd -f "$dir/slurm.conf" -N "$node"; then
    log "the Slurm daemons did not start (see $dir/*.log)"
    stop
    exit 3
  fi
  if ! wait_idle 300; then
    log "the node did not become idle within 30 seconds (see $dir/*.log)"
    stop
    exit 3
  fi
  echo "SLURM_CONF=$dir/slurm.conf"
}

# Sends TERM to the daemon in pid file $1, then KILL if it is still there after 5 seconds.
stop_daemon() {
  [ -s "$1" ] || return 0
  pid=$(cat "$1")
  kill "$pid" 2>/dev/null || { rm -f "$1"; return 0; }
  tries=50
  while kill -0 "$pid" 2>/dev/null && [ "$tries" -gt 0 ]; do
    sleep 0.1
    tries=$((tries - 1))
  done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$1"
}

stop() {
  if [ -s "$dir/slurmctld.pid" ] && [ -e "$dir/slurm.conf" ]; then
    # Jobs first: their step daemons outlive slurmd by design.
    SLURM_CONF="$dir/slurm.conf" scancel -p "$partition" >/dev/null 2>&1 || true
    tries=100
    while [ "$tries" -gt 0 ] && [ -n "$(SLURM_CONF="$dir/slurm.conf" squeue -h -p "$partition" 2>/dev/null)" ]; do
      sleep 0.1
      tries=$((tries - 1))
    done
  fi
  stop_daemon "$dir/slurmd.pid"
  stop_daemon "$dir/slurmctld.pid"
  stop_daemon "$dir/munge/munged.pid"
}

case "$command_name" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop [DIR]" >&2; exit 2 ;;
esac

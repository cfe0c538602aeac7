#!/bin/sh
# scripts/jobs on made-up machines: the free memory, a cgroup v2 limit and a
# cgroup v1 limit each bound the number of compile jobs to 3.5 GiB a job.
set -u
jobs=$1
cores=$(nproc)
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
failed=0
gib=$((1024 * 1024 * 1024))
# NAME AVAILABLE_GIB V2_LIMIT V2_USED V1_LIMIT V1_USED EXPECTED
check() {
  rm -rf "$t/m"; mkdir -p "$t/m/proc" "$t/m/sys/fs/cgroup/memory"
  echo "MemAvailable: $(($2 * 1024 * 1024)) kB" >"$t/m/proc/meminfo"
  [ "$3" != - ] && echo "$3" >"$t/m/sys/fs/cgroup/memory.max" && echo "$4" >"$t/m/sys/fs/cgroup/memory.current"
  [ "$5" != - ] && echo "$5" >"$t/m/sys/fs/cgroup/memory/memory.limit_in_bytes" &&
    echo "$6" >"$t/m/sys/fs/cgroup/memory/memory.usage_in_bytes"
  want=$7
  [ "$want" -gt "$cores" ] && want=$cores
  got=$(KOVA_JOBS_ROOT="$t/m" "$jobs")
  if [ "$got" != "$want" ]; then echo "FAIL $1: $got jobs, expected $want"; failed=1; else echo "ok $1: $got"; fi
}
check "free memory only" 15 - - - - 4
check "8 GB with a desktop" 5 - - - - 1
check "little free memory" 1 - - - - 1
check "cgroup v2 unlimited" 15 max 0 - - 4
check "cgroup v2 limit" 15 $((8 * gib)) $((1 * gib)) - - 2
check "cgroup v1 unlimited" 15 - - 9223372036854771712 $gib 4
check "cgroup v1 limit" 15 - - $((8 * gib)) $((1 * gib)) 2
check "cgroup v1 limit over free" 3 - - $((16 * gib)) 0 1
exit $failed

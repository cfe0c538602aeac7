#!/bin/sh
# scripts/jobs on made-up machines: the free memory, a cgroup v2 limit and a
# cgroup v1 limit each bound the number of compile jobs to 3.5 GiB a job, at
# the root of the hierarchy and in every group on the way down to the one
# /proc/self/cgroup names.
set -u
jobs=$1
cores=$(nproc)
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
failed=0
gib=$((1024 * 1024 * 1024))
# NAME AVAILABLE_GIB V2_LIMIT V2_USED V1_LIMIT V1_USED EXPECTED [GROUP [PATH:V2_LIMIT:V1_LIMIT]...]
# GROUP is the process's group in both hierarchies; each PATH below the
# root gets the limits given (- for none), with nothing used.
check() {
  rm -rf "$t/m"; mkdir -p "$t/m/proc/self" "$t/m/sys/fs/cgroup/memory"
  cg=$t/m/sys/fs/cgroup
  echo "MemAvailable: $(($2 * 1024 * 1024)) kB" >"$t/m/proc/meminfo"
  [ "$3" != - ] && echo "$3" >"$cg/memory.max" && echo "$4" >"$cg/memory.current"
  [ "$5" != - ] && echo "$5" >"$cg/memory/memory.limit_in_bytes" && echo "$6" >"$cg/memory/memory.usage_in_bytes"
  name=$1 want=$7
  shift 7
  if [ $# -gt 0 ]; then
    # Other controllers' lines name other groups, as on a real machine.
    printf '12:cpu,cpuacct:/elsewhere\n4:memory:%s\n1:name=systemd:/elsewhere\n0::%s\n' "$1" "$1" >"$t/m/proc/self/cgroup"
    shift
    for level in "$@"; do
      path=${level%%:*} limits=${level#*:}
      v2=${limits%%:*} v1=${limits#*:}
      mkdir -p "$cg$path" "$cg/memory$path"
      [ "$v2" != - ] && echo "$v2" >"$cg$path/memory.max" && echo 0 >"$cg$path/memory.current"
      [ "$v1" != - ] && echo "$v1" >"$cg/memory$path/memory.limit_in_bytes" && echo 0 >"$cg/memory$path/memory.usage_in_bytes"
    done
  fi
  [ "$want" -gt "$cores" ] && want=$cores
  got=$(KOVA_JOBS_ROOT="$t/m" "$jobs")
  if [ "$got" != "$want" ]; then echo "FAIL $name: $got jobs, expected $want"; failed=1; else echo "ok $name: $got"; fi
}
check "free memory only" 15 - - - - 4
check "8 GB with a desktop" 5 - - - - 1
check "little free memory" 1 - - - - 1
check "cgroup v2 unlimited" 15 max 0 - - 4
check "cgroup v2 limit" 15 $((8 * gib)) $((1 * gib)) - - 2
check "cgroup v1 unlimited" 15 - - 9223372036854771712 $gib 4
check "cgroup v1 limit" 15 - - $((8 * gib)) $((1 * gib)) 2
check "cgroup v1 limit over free" 3 - - $((16 * gib)) 0 1
# A build in a group of its own (systemd-run -p MemoryMax=8G make build).
check "cgroup v2 group of its own" 22 max 0 - - 2 /user.slice/build /user.slice:max:- /user.slice/build:$((8 * gib)):-
check "cgroup v1 group of its own" 22 - - 9223372036854771712 0 2 /user.slice/build \
  /user.slice:-:9223372036854771712 /user.slice/build:-:$((8 * gib))
# The smallest limit on the way down wins, wherever it is.
check "cgroup v2 limit above the group" 22 max 0 - - 3 /a/b/c /a:$((16 * gib)):- /a/b:$((11 * gib)):- /a/b/c:max:-
check "cgroup v1 limit above the group" 22 - - - - 2 /a/b /a:-:$((8 * gib)) /a/b:-:$((20 * gib))
check "cgroup root limit under the group's" 22 $((4 * gib)) 0 - - 1 /a /a:$((16 * gib)):-
# A group the mount does not show (another namespace's path): the root counts.
check "cgroup group not mounted" 22 $((8 * gib)) 0 - - 2 /docker/0123abcd
exit $failed

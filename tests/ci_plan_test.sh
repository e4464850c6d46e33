#!/usr/bin/env bash
# .ci/run plans its jobs by what it may use: fed cgroup trees of its own, its planning
# function must take the least of the machine's and every cgroup's limits.
set -euo pipefail
source "$1/.ci/plan.sh"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
failed=0
expect() {  # what, root, cores given, expected "cores MiB"
  local got
  got=$(resources "$2" "$3")
  if [[ $got != "$4" ]]; then
    echo "$1: resources said '$got', not '$4'"
    failed=1
  fi
}
machine() {  # a root with MemAvailable of 20 GiB, and the cgroup lines given
  mkdir -p "$1/proc/self"
  echo "MemAvailable:   20971520 kB" >"$1/proc/meminfo"
  printf '%s\n' "${@:2}" >"$1/proc/self/cgroup"
}

# No limits: what the machine says.
machine "$tree/free" "0::/user.slice"
mkdir -p "$tree/free/sys/fs/cgroup/user.slice"
echo max >"$tree/free/sys/fs/cgroup/user.slice/memory.max"
echo "max 100000" >"$tree/free/sys/fs/cgroup/user.slice/cpu.max"
expect "no limit" "$tree/free" 15 "15 20480"

# v2, a container of 3 GiB and 2.5 CPUs, its parent limited less.
machine "$tree/v2" "0::/ci/job"
mkdir -p "$tree/v2/sys/fs/cgroup/ci/job"
echo 3221225472 >"$tree/v2/sys/fs/cgroup/ci/job/memory.max"
echo "250000 100000" >"$tree/v2/sys/fs/cgroup/ci/job/cpu.max"
echo 8589934592 >"$tree/v2/sys/fs/cgroup/ci/memory.max"
expect "v2 job" "$tree/v2" 15 "3 3072"

# v2, the limit set on the parent only.
machine "$tree/parent" "0::/ci/job"
mkdir -p "$tree/parent/sys/fs/cgroup/ci/job"
echo 2147483648 >"$tree/parent/sys/fs/cgroup/ci/memory.max"
expect "v2 parent" "$tree/parent" 4 "4 2048"

# v1, a memory limit and a CPU quota in their own hierarchies.
machine "$tree/v1" "4:memory:/docker/abc" "2:cpu,cpuacct:/docker/abc" "0::/"
mkdir -p "$tree/v1/sys/fs/cgroup/memory/docker/abc" "$tree/v1/sys/fs/cgroup/cpu,cpuacct/docker/abc"
echo 3221225472 >"$tree/v1/sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes"
echo 100000 >"$tree/v1/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us"
echo 100000 >"$tree/v1/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us"
expect "v1 container" "$tree/v1" 15 "1 3072"

# v1 in a cgroup namespace: the path is not under the mount, whose root holds the limit.
machine "$tree/ns" "4:memory:/process_api/x" "0::/"
mkdir -p "$tree/ns/sys/fs/cgroup/memory"
echo 1073741824 >"$tree/ns/sys/fs/cgroup/memory/memory.limit_in_bytes"
expect "v1 namespace" "$tree/ns" 2 "2 1024"

exit $failed

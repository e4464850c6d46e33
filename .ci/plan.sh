# What CI may use here: the cores and the MiB of memory, the least of what the machine
# says (nproc, MemAvailable) and what the cgroups the run is in allow (a container's
# --memory and --cpus, systemd's MemoryMax= and CPUQuota=, a CI runner's limits), every
# cgroup on the way up to the root counted: v2's memory.max and cpu.max, v1's
# memory.limit_in_bytes and cpu.cfs_quota_us over cpu.cfs_period_us.
#
#   resources ROOT CORES   prints "cores MiB"; ROOT is / (a test gives a tree of its own)

# The least byte limit in `file` of the cgroup `path` under `mount` and its parents;
# empty for none ("max", or no such file).
least_bytes() {
  local mount=$1 path=$2 file=$3 least="" value
  while :; do
    if [[ -r $mount$path/$file ]]; then
      value=$(<"$mount$path/$file")
      [[ $value =~ ^[0-9]+$ ]] && { [[ -z $least ]] || ((value < least)); } && least=$value
    fi
    [[ $path == / || -z $path ]] && break
    path=$(dirname "$path")
  done
  echo "$least"
}

# The fewest whole CPUs a quota allows the cgroup `path` and its parents: v2's cpu.max
# ("quota period", or "max period"), or v1's quota and period files; empty for none.
least_cpus() {
  local mount=$1 path=$2 v1=$3 least="" quota period cpus
  while :; do
    quota="" period=""
    if [[ $v1 == 1 ]]; then
      [[ -r $mount$path/cpu.cfs_quota_us ]] && quota=$(<"$mount$path/cpu.cfs_quota_us")
      [[ -r $mount$path/cpu.cfs_period_us ]] && period=$(<"$mount$path/cpu.cfs_period_us")
    elif [[ -r $mount$path/cpu.max ]]; then
      read -r quota period <"$mount$path/cpu.max"
    fi
    if [[ $quota =~ ^[0-9]+$ && $period =~ ^[0-9]+$ ]] && ((quota > 0 && period > 0)); then
      cpus=$(((quota + period - 1) / period))
      [[ -z $least ]] || ((cpus < least)) && least=$cpus
    fi
    [[ $path == / || -z $path ]] && break
    path=$(dirname "$path")
  done
  echo "$least"
}

resources() {
  local root=$1 cores=$2 available bytes="" cpus="" found controllers path
  available=$(awk '/^MemAvailable:/ {print int($2 / 1024)}' "$root/proc/meminfo")
  while IFS=: read -r _ controllers path; do
    if [[ -z $controllers ]]; then  # v2: the one hierarchy
      found=$(least_bytes "$root/sys/fs/cgroup" "$path" memory.max) && bytes=${found:-$bytes}
      found=$(least_cpus "$root/sys/fs/cgroup" "$path" 0) && cpus=${found:-$cpus}
    elif [[ ,$controllers, == *,memory,* ]]; then
      found=$(least_bytes "$root/sys/fs/cgroup/memory" "$path" memory.limit_in_bytes) && bytes=${found:-$bytes}
    elif [[ ,$controllers, == *,cpu,* ]]; then
      found=$(least_cpus "$root/sys/fs/cgroup/$controllers" "$path" 1) && cpus=${found:-$cpus}
    fi
  done <"$root/proc/self/cgroup"
  if [[ -n $bytes ]] && ((bytes / 1048576 < available)); then available=$((bytes / 1048576)); fi
  if [[ -n $cpus ]] && ((cpus < cores)); then cores=$cpus; fi
  ((cores >= 1)) || cores=1
  echo "$cores $available"
}

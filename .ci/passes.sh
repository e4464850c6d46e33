# The passes of .ci/run, sourced by it and by .ci/check-passes, which proves on stub
# tools that a failing step fails its pass.
#
# Every pass runs in a subshell of its own under `set -e`, never as the condition of an
# `if` or a `||`: bash ignores `set -e` for all that a condition runs, functions
# included, and a failed build would go on to test what an earlier build left.

cores=${cores:-$(nproc)}
logs=${logs:-build/ci-logs}
slots=${slots:-1}      # passes at once
build_jobs=${build_jobs:-$cores}  # compile jobs a pass may run
test_jobs=${test_jobs:-$cores}    # tests a pass may run at once

# pass NAME COMMAND...: runs in the background, its output in $logs/NAME.log; waits first
# while $slots passes run.
running=0
failed=0
pass() {
  local name=$1
  shift
  while ((running >= slots)); do
    wait -n || failed=1
    running=$((running - 1))
  done
  (
    start=$(date +%s)
    set +e
    (set -euo pipefail; "$@") >"$logs/$name.log" 2>&1
    status=$?
    set -e
    if [ "$status" -eq 0 ]; then
      echo "pass $name: $(($(date +%s) - start)) s"
    else
      echo "pass $name FAILED (status $status) after $(($(date +%s) - start)) s; its log:"
      cat "$logs/$name.log"
      exit 1
    fi
  ) &
  running=$((running + 1))
}

# Waits for every pass started; fails when one did.
await() {
  while ((running > 0)); do
    wait -n || failed=1
    running=$((running - 1))
  done
  local result=$failed
  failed=0
  return $result
}

# A preset configured, built and tested, the suite at full width. The packaging test, the
# memory test and the power-cut test (label "once") run once, in the README's test
# command; the other passes leave them out.
preset() {
  cmake --preset "$1"
  cmake --build --preset "$1" -j "$build_jobs"
  ctest --preset "$1" -j "$test_jobs" -LE "packaging|once"
}

# The thread sanitizer on the record loop's two threads, in every conversion of the
# end-to-end and unit suites. Not the fault suites: this sanitizer runs a signal's
# handler only at its own safe points, and makes some of the program's system calls
# itself (fstat as SYS_fstat), so their timings and injected faults would test it.
sanitize_threads() {
  cmake --preset sanitize-threads
  cmake --build --preset sanitize-threads -j "$build_jobs"
  ctest --preset sanitize-threads -j "$test_jobs" -LE "packaging|once|faults"
}

# Debian's flags, as a package build passes them. CMake does not read CPPFLAGS, so they
# go into the compile flags, or _FORTIFY_SOURCE would be lost without a word.
debian_flags() {
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cmake -S . -B build/ci-debian -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DBUILD_TESTING=ON -DZORV_REQUIRE_TESTS=ON \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
  cmake --build build/ci-debian -j "$build_jobs"
  # No flag given twice: Debian's own link flags, and the project's hardening beside them.
  local twice
  twice=$(grep -o 'LINK_FLAGS = .*' build/ci-debian/build.ninja | grep -E -- '-z,relro.*-z,relro|-z,now.*-z,now' || true)
  [ -z "$twice" ] || { echo "a link flag given twice: $twice"; return 1; }
  ctest --test-dir build/ci-debian -j "$test_jobs" --output-on-failure --no-tests=error -LE "packaging|once"
}

# Whether dpkg is free within `seconds`: its front-end lock not held (apt and dpkg take
# it with fcntl, which flock(1) does not see) and no install left half done.
package_manager_free() {
  local seconds=$1 waited=0
  while ((waited < seconds)); do
    if python3 -c 'import fcntl, sys; fcntl.lockf(open(sys.argv[1], "a"), fcntl.LOCK_EX | fcntl.LOCK_NB)' \
      /var/lib/dpkg/lock-frontend 2>/dev/null && [ -z "$(ls -A /var/lib/dpkg/updates 2>/dev/null)" ]; then
      return 0
    fi
    sleep 5
    waited=$((waited + 5))
  done
  return 1
}

# The source and binary packages as a Debian maintainer builds them, from a clean copy of
# the tree; lintian on all they made; then the package's own tests (autopkgtest) on the
# built packages, where autopkgtest is installed.
debian_package() {
  local copy=build/ci-dpkg/zorv-convert
  rm -rf build/ci-dpkg
  mkdir -p "$copy"
  # The committed tree, and its upstream tarball beside it (3.0 (quilt)).
  git archive HEAD | tar -x -C "$copy"
  debian/orig-tarball HEAD build/ci-dpkg
  (cd "$copy" && DEB_BUILD_OPTIONS="parallel=$build_jobs" dpkg-buildpackage -us -uc)
  local changes report
  changes=$(ls build/ci-dpkg/zorv-convert_*.changes)
  report=$(lintian --pedantic --display-info "$changes" 2>&1 | grep -v '^running with root' || true)
  [ -z "$report" ] || { echo "$report"; return 1; }
  echo "lintian --pedantic --display-info on $(basename "$changes"): clean"
  if command -v autopkgtest >/dev/null; then
    # The null runner installs the packages on this machine, where another package
    # manager may be at work: waited for, a while; still busy, a red run would say
    # nothing of this project, so the tests are left out, in one line.
    if ! package_manager_free 600; then
      echo "autopkgtest: the package manager here is busy with something else (its lock held, or an install half done); the package's tests not run"
      return 0
    fi
    # The packages go again afterwards, whatever the test said, unless they were
    # installed before.
    if ! dpkg -s zorv-convert >/dev/null 2>&1; then
      trap 'dpkg --purge zorv-convert-dbgsym zorv-convert >/dev/null 2>&1 || true' EXIT
    fi
    autopkgtest "$changes" -- null
  else
    echo "autopkgtest is not installed: the package's tests not run"
  fi
}

# The suite as an unprivileged builder runs it (Debian's build machines build as one, with
# no fakeroot): a clone that user owns, built and tested as that user. The tests that
# need root skip themselves.
unprivileged() {
  # Outside the checkout, whose directories that user may not be allowed to enter (a
  # clean clone made in a mktemp -d directory is root's alone).
  local place clone
  place=$(mktemp -d "${TMPDIR:-/tmp}/zorv-ci-unprivileged-XXXXXX")
  # shellcheck disable=SC2064
  trap "rm -rf '$place'" EXIT
  clone=$place/zorv-convert
  git clone -q . "$clone"
  chown -R 65534:65534 "$place"
  setpriv --reuid=65534 --regid=65534 --clear-groups -- env HOME="$clone" \
    sh -c 'cd "$1" && cmake --preset default && cmake --build --preset default -j "$2" &&
           ctest --preset default -j "$3" -LE "packaging|once"' sh "$clone" "$build_jobs" "$test_jobs"
}

# A minute of each fuzz target, both at once, their corpora kept in the build tree; the
# seeds in the repository stay as they are.
fuzz_target() {
  local target=$1
  local corpus=build/fuzz/corpus/$target
  mkdir -p "$corpus"
  build/fuzz/tests/fuzz/$target -max_total_time=60 -max_len=11000 -print_final_stats=1 \
    -artifact_prefix=build/fuzz/$target- "$corpus" "tests/fuzz/corpus/$target" >"build/fuzz/$target.log" 2>&1
  echo "$target: final $(grep -o 'DONE .*cov: [0-9]*' "build/fuzz/$target.log" | grep -o 'cov: [0-9]*')"
}
fuzz() {
  cmake --preset fuzz
  rm -f build/fuzz/tests/fuzz/config_fuzz build/fuzz/tests/fuzz/records_fuzz
  cmake --build --preset fuzz -j "$build_jobs"
  local config records
  fuzz_target config_fuzz &
  config=$!
  fuzz_target records_fuzz &
  records=$!
  wait $config || { cat build/fuzz/config_fuzz.log; return 1; }
  wait $records || { cat build/fuzz/records_fuzz.log; return 1; }
}

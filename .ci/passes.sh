# The passes of .ci/run, sourced by it and by .ci/check-passes, which proves on stub
# tools that a failing step fails its pass.
#
# Every pass runs in a subshell of its own under `set -e`, never as the condition of an
# `if` or a `||`: bash ignores `set -e` for all that a condition runs, functions
# included, and a failed build would go on to test what an earlier build left.

cores=${cores:-$(nproc)}
logs=${logs:-build/ci-logs}

# pass NAME COMMAND...: runs in the background, its output in $logs/NAME.log.
pids=()
pass() {
  local name=$1
  shift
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
  pids+=($!)
}

# Waits for every pass started; fails when one did.
await() {
  local failed=0
  for pid in "${pids[@]}"; do
    wait "$pid" || failed=1
  done
  pids=()
  return $failed
}

# A preset configured, built and tested, the suite at full width. The packaging test
# runs once, in the README's test command; the other passes leave it out.
preset() {
  cmake --preset "$1"
  cmake --build --preset "$1"
  ctest --preset "$1" -j "$cores" -LE packaging
}

# Debian's flags, as a package build passes them. CMake does not read CPPFLAGS, so they
# go into the compile flags, or _FORTIFY_SOURCE would be lost without a word.
debian_flags() {
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cmake -S . -B build/ci-debian -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -DBUILD_TESTING=ON -DZORV_REQUIRE_TESTS=ON \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
  cmake --build build/ci-debian
  # No flag given twice: Debian's own link flags, and the project's hardening beside them.
  local twice
  twice=$(grep -o 'LINK_FLAGS = .*' build/ci-debian/build.ninja | grep -E -- '-z,relro.*-z,relro|-z,now.*-z,now' || true)
  [ -z "$twice" ] || { echo "a link flag given twice: $twice"; return 1; }
  ctest --test-dir build/ci-debian -j "$cores" --output-on-failure --no-tests=error -LE packaging
}

# The source and binary packages as a Debian maintainer builds them, from a clean copy of
# the tree; lintian on all they made; then the package's own tests (autopkgtest) on the
# built packages, where autopkgtest is installed.
debian_package() {
  local copy=build/ci-dpkg/zorv-convert
  rm -rf build/ci-dpkg
  mkdir -p "$copy"
  git ls-files -z | xargs -0 cp -P --parents -t "$copy"
  (cd "$copy" && DEB_BUILD_OPTIONS="parallel=$cores" dpkg-buildpackage -us -uc)
  local changes report
  changes=$(ls build/ci-dpkg/zorv-convert_*.changes)
  report=$(lintian --pedantic --display-info "$changes" 2>&1 | grep -v '^running with root' || true)
  [ -z "$report" ] || { echo "$report"; return 1; }
  echo "lintian --pedantic --display-info on $(basename "$changes"): clean"
  if command -v autopkgtest >/dev/null; then
    autopkgtest "$changes" -- null
  else
    echo "autopkgtest is not installed: the package's tests not run"
  fi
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
  cmake --build --preset fuzz
  local config records
  fuzz_target config_fuzz &
  config=$!
  fuzz_target records_fuzz &
  records=$!
  wait $config || { cat build/fuzz/config_fuzz.log; return 1; }
  wait $records || { cat build/fuzz/records_fuzz.log; return 1; }
}

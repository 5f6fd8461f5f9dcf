#!/usr/bin/env bash
# The test command: installs the packages, builds everything and runs every tier.
#
#   scripts/test.sh
#
# Steps, in order (each reported at the end with ctest's summary line):
#   1. scripts/install-deps.sh (Debian packages; needs root when something is missing)
#   2. format check: clang-format --dry-run -Werror over src/, tests/, tools/ and fuzz/; then
#      the API reference (scripts/check-openapi.sh: docs/openapi.yaml against the OpenAPI
#      schema and against itself; the unit tier checks its routes and roles against the server's)
#   3. configure and build everything in build/ (Ninja, ccache, RelWithDebInfo)
#   4. static checks: clang-tidy (.clang-tidy) over the sources of src/, with build/'s
#      compile_commands.json, QEL_JOBS files at a time
#   5. unit tier                         ctest -L unit
#   6. start MariaDB, ZooKeeper (TLS) and the Kafka broker (scripts/test-servers.sh) in a
#      temporary directory; they are stopped on every exit path
#   7. integration tier, then e2e tier   ctest -L integration / -L e2e, one test at a time
#      (they share the servers), with the servers' variables (servers.env) exported; then
#      scripts/run-local.sh --once on the same build (a local stack of its own, one scan by
#      agent-sim end to end)
#   7c. the Debian package: scripts/package.sh --check builds it from build/, runs lintian,
#      installs it, verifies the unit, runs the installed binary as the unit would against
#      servers of its own until it serves, stops it with SIGTERM, and purges it (root, or sudo)
#   8. unit tier built with AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/
#   9. worker pool, scheduler, metrics and journal tests built with ThreadSanitizer in build-tsan/
#  10. fuzzers: the libFuzzer targets of fuzz/ built with clang-15 in build-fuzz/, each run
#      for QEL_FUZZ_SECONDS on a copy of its seed corpus (scripts/fuzz.sh; a crash fails)
# A failing step does not stop the later ones (a failed build still runs what was built);
# the exit status is non-zero when any step failed.
#
# Settings (environment):
#   QEL_JOBS=2               parallel build and unit-test jobs
#   QEL_SKIP_DEPS=1          do not run install-deps.sh
#   QEL_SKIP_SANITIZERS=1    leave out steps 8 and 9 (for quick local runs; CI runs them)
#   QEL_SKIP_LINT=1          leave out steps 2 and 4 (for quick local runs; CI runs them)
#   QEL_SKIP_PACKAGE=1       leave out step 7c (it installs a package and needs port 8080)
#   QEL_SKIP_FUZZ=1          leave out step 10 (for quick local runs; CI runs it)
#   QEL_FUZZ_SECONDS=30      how long step 10 runs each fuzzer (scripts/fuzz.sh for long runs)
#   QEL_KEEP_SERVERS_DIR=1   keep the servers' directory (logs, data) even after a success
if [[ "${1:-}" == -h || "${1:-}" == --help ]]; then
  sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"
  exit 0
fi
if (($#)); then
  echo "test.sh: unknown argument $1 (--help for usage)" >&2
  exit 2
fi
set -uo pipefail

# The whole script is one block, read before it runs: editing the file during a run (a
# pull, a rebase) must not change what the running copy does.
{

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo" || exit 1
jobs="${QEL_JOBS:-2}"
build="$repo/build"
started=$SECONDS
results=()
failed=0
ctest_wrap=()  # a command ctest runs under (setarch for ThreadSanitizer)

say() { printf '\n==== %s\n' "$*"; }

# record NAME STATUS DETAIL
record() {
  local name="$1" status="$2" detail="${3:-}"
  results+=("$(printf '%-34s %-5s %s' "$name" "$status" "$detail")")
  [[ "$status" == PASS ]] || failed=1
}

# run_tier NAME BUILD_DIR CTEST_ARGS...: runs ctest, records the result and its summary line.
run_tier() {
  local name="$1" dir="$2"
  shift 2
  local log t0=$SECONDS rc
  log="$dir/ctest-$(echo "$name" | tr -c 'A-Za-z0-9\n' '-').log"
  say "$name: ctest $*"
  "${ctest_wrap[@]}" ctest --test-dir "$dir" --output-on-failure --no-tests=ignore "$@" 2>&1 |
    tee "$log"
  rc=${PIPESTATUS[0]}
  local summary
  summary="$(grep -E 'tests passed|No tests were found' "$log" | tail -n1)"
  [[ -n "$summary" ]] || summary="(no summary; see $log)"
  if ((rc == 0)); then
    record "$name" PASS "$summary ($((SECONDS - t0))s)"
  else
    record "$name" FAIL "$summary ($((SECONDS - t0))s)"
  fi
}

# build_dir NAME DIR CMAKE_ARGS... -- TARGETS...: configures and builds; records failures.
build_dir() {
  local name="$1" dir="$2"
  shift 2
  local args=() targets=()
  while (($#)) && [[ "$1" != -- ]]; do
    args+=("$1")
    shift
  done
  (($#)) && shift
  targets=("$@")
  local t0=$SECONDS
  say "$name: configure $dir"
  if ! cmake -S "$repo" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${args[@]}"; then
    record "$name" FAIL "cmake configure failed"
    return 1
  fi
  say "$name: build ${targets[*]:-all}"
  # -k 0: build all that can be built, so the tests of sound modules still run.
  if ninja -C "$dir" -j"$jobs" -k 0 "${targets[@]}"; then
    record "$name" PASS "($((SECONDS - t0))s)"
  else
    record "$name" FAIL "build errors, see above ($((SECONDS - t0))s)"
  fi
}

# Names of the tests of DIR that match the ctest selection given (the test's target has
# the same name, see qel_test in cmake/qel.cmake).
test_names() {
  local dir="$1"
  shift
  ctest --test-dir "$dir" -N "$@" 2>/dev/null | sed -n 's/^ *Test *#[0-9]*: *//p'
}

# ---------------------------------------------------------------- 1. packages
if [[ "${QEL_SKIP_DEPS:-}" != 1 ]]; then
  say "packages: scripts/install-deps.sh"
  if [[ "$(id -u)" != 0 ]] && command -v sudo >/dev/null; then
    sudo bash "$repo/scripts/install-deps.sh"
  else
    bash "$repo/scripts/install-deps.sh"
  fi || {
    echo "test.sh: installing the packages failed" >&2
    exit 1
  }
fi
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Paths relative to the clone, so that several clones share one cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$repo}"
# Debug builds put the build directory into every object, which would keep one clone's cache
# entries from serving another clone; leave it out of the hash (only debuggers' source paths
# can then name the clone that filled the cache).
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
command -v ccache >/dev/null && ccache -z >/dev/null 2>&1

# run_check NAME LOG COMMAND...: runs a check, keeps its output in LOG, records the result
# with the number of findings (lines naming a file position and an error or warning).
run_check() {
  local name="$1" log="$2"
  shift 2
  local t0=$SECONDS rc findings
  say "$name: $*"
  "$@" >"$log" 2>&1
  rc=$?
  findings="$(grep -cE '^[^ ]+:[0-9]+:[0-9]+: (error|warning):' "$log")"
  if ((rc == 0)); then
    record "$name" PASS "no findings ($((SECONDS - t0))s)"
  else
    grep -E '^[^ ]+:[0-9]+:[0-9]+: (error|warning):' "$log" | sort -u | head -n 200
    record "$name" FAIL "$findings findings, see $log ($((SECONDS - t0))s)"
  fi
}

# Every C++ source and header of the tree's own code.
cxx_files() {
  git -C "$repo" ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'tools/*.cpp' \
    'tools/*.h' 'fuzz/*.cpp' 'fuzz/*.h'
}

# The format check over every file of cxx_files, from the clone's root.
check_format() {
  local files
  mapfile -t files < <(cxx_files)
  (cd "$repo" && clang-format --dry-run -Werror "${files[@]}")
}

# ---------------------------------------------------------------- 2. format check
mkdir -p "$build"
if [[ "${QEL_SKIP_LINT:-}" != 1 ]]; then
  run_check "clang-format" "$build/clang-format.log" check_format
  run_check "API reference" "$build/check-openapi.log" bash "$repo/scripts/check-openapi.sh"
fi

# ---------------------------------------------------------------- 3. build
build_dir "build" "$build" -DQEL_SANITIZE= -DQEL_BUILD_TESTS=ON -DQEL_BUILD_BENCHMARKS=ON \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
export QEL_BUILD_DIR="$build"

# ---------------------------------------------------------------- 4. static checks
# clang-tidy 15: the first release that parses the standard library's std::source_location,
# which the logger's call-site capture uses. Only the sources of src/ are checked; headers of
# src/ are checked through them (.clang-tidy's HeaderFilterRegex).
if [[ "${QEL_SKIP_LINT:-}" != 1 ]]; then
  run_check "clang-tidy" "$build/clang-tidy.log" \
    run-clang-tidy-15 -quiet -p "$build" -j "$jobs" "^$repo/src/.*\\.cpp\$"
fi

# ---------------------------------------------------------------- 5. unit tier
run_tier "unit" "$build" -L unit -j"$jobs"

# ---------------------------------------------------------------- 6-7. servers, server tiers
servers_dir="$(mktemp -d /tmp/qel-test-servers.XXXXXX)"
stop_servers() {
  if [[ -n "${servers_dir:-}" && -d "$servers_dir" ]]; then
    "$repo/scripts/test-servers.sh" stop "$servers_dir" || true
    if ((failed)) || [[ "${QEL_KEEP_SERVERS_DIR:-}" == 1 ]]; then
      echo "test.sh: server logs kept in $servers_dir"
    else
      rm -rf "$servers_dir"
    fi
    servers_dir=""
  fi
}
trap stop_servers EXIT
trap 'echo "test.sh: interrupted" >&2; exit 130' INT TERM HUP

say "servers: scripts/test-servers.sh start $servers_dir"
t0=$SECONDS
if "$repo/scripts/test-servers.sh" start "$servers_dir"; then
  record "servers" PASS "MariaDB, ZooKeeper (TLS), Kafka up ($((SECONDS - t0))s)"
  # shellcheck disable=SC1091
  source "$servers_dir/servers.env"
  run_tier "integration" "$build" -L integration -j1
  run_tier "e2e" "$build" -L e2e -j1
else
  record "servers" FAIL "scripts/test-servers.sh start failed ($((SECONDS - t0))s)"
  record "integration" FAIL "not run: no servers"
  record "e2e" FAIL "not run: no servers"
fi
stop_servers

# ---------------------------------------------------------------- 7b. local stack, one scan
say "local stack: scripts/run-local.sh --once"
t0=$SECONDS
local_dir="$(mktemp -d /tmp/qel-run-local.XXXXXX)"
QEL_SKIP_DEPS=1 QEL_BUILD_DIR="$build" QEL_LOCAL_DIR="$local_dir" \
  "$repo/scripts/run-local.sh" --once 2>&1 | tee "$build/run-local-once.log"
if ((PIPESTATUS[0] == 0)); then
  record "run-local --once" PASS "$(grep -o 'first rows stored: .*' "$build/run-local-once.log" |
    tail -n1) ($((SECONDS - t0))s)"
  rm -rf "$local_dir"
else
  record "run-local --once" FAIL "see $build/run-local-once.log; logs in $local_dir ($((SECONDS - t0))s)"
fi

# ---------------------------------------------------------------- 7c. the Debian package
if [[ "${QEL_SKIP_PACKAGE:-}" != 1 ]]; then
  say "package: scripts/package.sh --check"
  t0=$SECONDS
  "$repo/scripts/package.sh" --build-dir "$build" --check 2>&1 | tee "$build/package-check.log"
  if ((PIPESTATUS[0] == 0)); then
    record "package" PASS "$(basename "$(tail -n1 "$build/package-check.log")"): lintian, \
verify, install, run, purge ($((SECONDS - t0))s)"
  else
    record "package" FAIL "see $build/package-check.log ($((SECONDS - t0))s)"
  fi
fi

# ---------------------------------------------------------------- 8-9. sanitizers
if [[ "${QEL_SKIP_SANITIZERS:-}" != 1 ]]; then
  # Only the unit tier: it covers the logic without servers, and its build is the
  # smallest one that does.
  asan="$repo/build-asan"
  cmake -S "$repo" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQEL_SANITIZE=address,undefined -DQEL_BUILD_BENCHMARKS=OFF >/dev/null 2>&1 || true
  mapfile -t asan_tests < <(test_names "$asan" -L unit)
  if ((${#asan_tests[@]})); then
    build_dir "build-asan (address,undefined)" "$asan" -DQEL_SANITIZE=address,undefined \
      -DQEL_BUILD_BENCHMARKS=OFF -- "${asan_tests[@]}"
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1" \
      UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
      run_tier "unit (ASan+UBSan)" "$asan" -L unit -j"$jobs"
  else
    record "build-asan (address,undefined)" FAIL "no unit tests found (configure failed?)"
  fi

  # ThreadSanitizer for the multi-threaded schedulers of work.
  tsan="$repo/build-tsan"
  tsan_select=(-R 'workpool|scheduler|metrics|journal')
  cmake -S "$repo" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQEL_SANITIZE=thread -DQEL_BUILD_BENCHMARKS=OFF >/dev/null 2>&1 || true
  mapfile -t tsan_tests < <(test_names "$tsan" -L unit "${tsan_select[@]}")
  if ((${#tsan_tests[@]})); then
    build_dir "build-tsan (thread)" "$tsan" -DQEL_SANITIZE=thread -DQEL_BUILD_BENCHMARKS=OFF \
      -- "${tsan_tests[@]}"
    # gcc 12's ThreadSanitizer cannot map its shadow memory under the stronger
    # address-space randomisation of newer kernels (vm.mmap_rnd_bits > 28); run the tests
    # without randomisation where the machine allows it.
    if setarch "$(uname -m)" -R true 2>/dev/null; then
      ctest_wrap=(setarch "$(uname -m)" -R)
    fi
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
      run_tier "workpool|scheduler|metrics|journal (TSan)" "$tsan" -L unit "${tsan_select[@]}" -j1
    ctest_wrap=()
  else
    record "build-tsan (thread)" PASS "no tests named workpool, scheduler or metrics yet"
  fi
fi

# ---------------------------------------------------------------- 10. fuzzers
if [[ "${QEL_SKIP_FUZZ:-}" != 1 ]]; then
  fuzz_secs="${QEL_FUZZ_SECONDS:-30}"
  fuzz_out="$(mktemp -d /tmp/qel-fuzz.XXXXXX)"
  say "fuzzers: scripts/fuzz.sh --time $fuzz_secs --out $fuzz_out"
  t0=$SECONDS
  QEL_JOBS="$jobs" "$repo/scripts/fuzz.sh" --time "$fuzz_secs" --out "$fuzz_out" \
    --build "$repo/build-fuzz" 2>&1 | tee "$fuzz_out/fuzz.log"
  if ((PIPESTATUS[0] == 0)); then
    record "fuzzers (${fuzz_secs}s each)" PASS "$(grep -c ' PASS ' "$fuzz_out/fuzz.log") targets, $(
      grep -o '[0-9]* executions' "$fuzz_out/fuzz.log" | awk '{n += $1} END {print n}') executions, no crash ($((SECONDS - t0))s)"
    rm -rf "$fuzz_out"
  else
    record "fuzzers (${fuzz_secs}s each)" FAIL "see $fuzz_out/fuzz.log; inputs kept in $fuzz_out ($((SECONDS - t0))s)"
  fi
fi

# ---------------------------------------------------------------- summary
elapsed=$((SECONDS - started))
say "summary ($((elapsed / 60))m$((elapsed % 60))s)"
printf '%s\n' "${results[@]}"
if command -v ccache >/dev/null; then
  ccache -s 2>/dev/null | grep -iE '^ *(hits|misses|cacheable|cache hit)' | head -n 4
fi
if ((failed)); then
  echo "test.sh: FAILED"
  exit 1
fi
echo "test.sh: all steps passed"
exit 0
}

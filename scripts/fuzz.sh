#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ and runs one or all of them, each for a given time,
# on a copy of its seed corpus (fuzz/corpus/TARGET/; the repository is never written):
#
#   scripts/fuzz.sh [options] [TARGET...]     TARGET: json_records_fuzzer jwt_fuzzer
#                                             schedule_fuzzer format_fuzzer http_fuzzer
#                                             (default: all of them, one after another)
# Options:
#   -t, --time SECONDS   how long each target runs (default 300)
#   -o, --out DIR        where the runs keep their corpora, logs and crashing inputs
#                        (default: a new /tmp/qel-fuzz.XXXXXX; kept afterwards)
#   -b, --build DIR      the fuzzers' build directory (default <repo>/build-fuzz), configured
#                        with clang-15 and QEL_BUILD_FUZZERS=ON, tests and benchmarks off
#   --no-build           run what DIR holds without configuring or building
#   -j, --jobs N         build jobs (default $QEL_JOBS or 2)
#
# Each target runs with its dictionary (fuzz/json.dict or fuzz/http.dict) where it has one,
# ASan's leak check, and -print_final_stats=1. At the end one line per target gives the
# seconds, the executions (stat::number_of_executed_units), the corpus size and the crashes;
# a crashing input is kept as OUT/TARGET/crash-* (leak-*, timeout-*, oom-*), and
# `build-fuzz/fuzz/TARGET OUT/TARGET/crash-...` replays it. Exit status 1 when a target
# crashed or did not run, 2 for a usage error.
#
# A crash is a real fault: fix it in the module at fault with a regression test in that
# module's unit tests, and add the input to fuzz/corpus/TARGET/.
if [[ "${1:-}" == -h || "${1:-}" == --help ]]; then
  sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}"
  exit 0
fi
set -uo pipefail

# One block, read whole before it runs: editing the file during a long run must not change what
# the running copy does.
{

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
all_targets=(json_records_fuzzer jwt_fuzzer schedule_fuzzer format_fuzzer http_fuzzer)
seconds=300
out=""
build="$repo/build-fuzz"
do_build=1
jobs="${QEL_JOBS:-2}"
targets=()

usage_error() {
  echo "fuzz.sh: $*" >&2
  echo "usage: scripts/fuzz.sh [-t SECONDS] [-o DIR] [-b DIR] [--no-build] [-j N] [TARGET...]" >&2
  exit 2
}

while (($#)); do
  case "$1" in
    -t | --time) seconds="${2:-}"; shift 2 || usage_error "$1 needs a value" ;;
    -o | --out) out="${2:-}"; shift 2 || usage_error "$1 needs a value" ;;
    -b | --build) build="${2:-}"; shift 2 || usage_error "$1 needs a value" ;;
    -j | --jobs) jobs="${2:-}"; shift 2 || usage_error "$1 needs a value" ;;
    --no-build) do_build=0; shift ;;
    -*) usage_error "unknown option $1" ;;
    *)
      [[ " ${all_targets[*]} " == *" $1 "* ]] || usage_error "unknown target $1"
      targets+=("$1")
      shift
      ;;
  esac
done
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || usage_error "--time takes a whole number of seconds"
((${#targets[@]})) || targets=("${all_targets[@]}")

if ((do_build)); then
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$repo}"
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  # clang 15: the first that reads the standard library's std::source_location; its libFuzzer
  # runtime comes with libclang-common-15-dev.
  CC=clang-15 CXX=clang++-15 cmake -S "$repo" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_BUILD_FUZZERS=ON -DQEL_BUILD_TESTS=OFF \
    -DQEL_BUILD_BENCHMARKS=OFF >/dev/null || {
    echo "fuzz.sh: configuring $build failed" >&2
    exit 1
  }
  ninja -C "$build" -j"$jobs" "${targets[@]}" || {
    echo "fuzz.sh: building the fuzzers failed" >&2
    exit 1
  }
fi

[[ -n "$out" ]] || out="$(mktemp -d /tmp/qel-fuzz.XXXXXX)"
mkdir -p "$out" || exit 1
out="$(cd "$out" && pwd)"

# Names and lines in the reports: clang 15's runtime reads any llvm-symbolizer.
symbolizer="$(command -v llvm-symbolizer-15 || command -v llvm-symbolizer || true)"

summary=()
failed=0
for t in "${targets[@]}"; do
  bin="$build/fuzz/$t"
  dir="$out/$t"
  if [[ ! -x "$bin" ]]; then
    summary+=("$(printf '%-20s %s' "$t" "FAIL: $bin is missing")")
    failed=1
    continue
  fi
  mkdir -p "$dir/corpus"
  if [[ -d "$repo/fuzz/corpus/$t" ]]; then cp -n "$repo/fuzz/corpus/$t"/* "$dir/corpus/" 2>/dev/null; fi
  dict=()
  case "$t" in
    json_records_fuzzer | schedule_fuzzer) dict=(-dict="$repo/fuzz/json.dict") ;;
    http_fuzzer) dict=(-dict="$repo/fuzz/http.dict") ;;
  esac
  echo "==== $t: ${seconds}s, corpus $dir/corpus"
  t0=$SECONDS
  touch "$dir/.started"  # the inputs of this run are the ones newer than this
  ASAN_SYMBOLIZER_PATH="$symbolizer" \
    ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=0" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:external_symbolizer_path=$symbolizer" \
    "$bin" -max_total_time="$seconds" -print_final_stats=1 -timeout=30 -rss_limit_mb=4096 \
    -artifact_prefix="$dir/" "${dict[@]}" "$dir/corpus" >"$dir/log" 2>&1
  rc=$?
  took=$((SECONDS - t0))
  execs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$' | tail -n1)"
  crashes=$(find "$dir" -maxdepth 1 -type f -newer "$dir/.started" \( -name 'crash-*' -o \
    -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  units=$(find "$dir/corpus" -type f | wc -l)
  status=PASS
  if ((rc != 0 || crashes > 0)) || [[ -z "$execs" ]]; then
    status=FAIL
    failed=1
    grep -E 'ERROR|SUMMARY|runtime error|^==[0-9]+==|#[0-9]+ 0x' "$dir/log" | head -n 40
  fi
  summary+=("$(printf '%-20s %-4s %5ss %12s executions %6s corpus units %3s crashes' "$t" \
    "$status" "$took" "${execs:-?}" "$units" "$crashes")")
done

echo
echo "==== fuzz summary (logs and inputs in $out)"
printf '%s\n' "${summary[@]}"
exit "$failed"
}

#!/usr/bin/env bash
# Coverage-guided fuzzing of the targets in fuzz/ with libFuzzer and the address and
# undefined-behaviour sanitizers (clang++-14).
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]      (default 60 s, every target)
#
# Builds in build-fuzz/ (SORTWELL_FUZZ_BUILD overrides). Inputs that find something new are
# kept in build-fuzz/fuzz-corpus/<target>/; a crash, leak, time-out or broken property leaves
# its input in build-fuzz/fuzz-findings/ and the script ends with status 1. Copy such an input
# into fuzz/reproducers/<target>/ once fixed, so the normal tests keep replaying it.
set -euo pipefail

seconds=${1:-60}
[[ $# -gt 0 ]] && shift
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SORTWELL_FUZZ_BUILD:-$root/build-fuzz}
cxx=${SORTWELL_FUZZ_CXX:-clang++-14}

if [[ $# -gt 0 ]]; then
  targets=("$@")
else
  targets=()
  for f in "$root"/fuzz/*_fuzz.cpp; do
    name=$(basename "$f" _fuzz.cpp)
    targets+=("$name")
  done
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Everything is instrumented for coverage and the sanitizers; only the targets link libFuzzer.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" "${launcher[@]}" \
  -DSORTWELL_FUZZ=ON -DSORTWELL_BUILD_TESTS=OFF -DSORTWELL_BUILD_GUI=OFF -DSORTWELL_BUILD_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j "${SORTWELL_FUZZ_JOBS:-2}" --target "${targets[@]/%/_fuzz}"

mkdir -p "$build/fuzz-findings"
failed=()
for t in "${targets[@]}"; do
  work="$build/fuzz-corpus/$t"
  mkdir -p "$work"
  echo "== $t: ${seconds} s"
  known=("$root/fuzz/corpus/$t")
  [[ -d "$root/fuzz/reproducers/$t" ]] && known+=("$root/fuzz/reproducers/$t")
  # The seeds and reproducers first, once each; then fuzzing from the seeds and what earlier
  # runs kept.
  if ! "$build/bin/${t}_fuzz" -runs=0 "${known[@]}" >"$build/fuzz-findings/$t.log" 2>&1 ||
     ! "$build/bin/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
         -artifact_prefix="$build/fuzz-findings/$t-" "$work" "$root/fuzz/corpus/$t" >>"$build/fuzz-findings/$t.log" 2>&1; then
    failed+=("$t")
    echo "   FOUND something: $build/fuzz-findings/$t.log"
  fi
  grep -E "^(stat::number_of_executed_units|stat::new_units_added)|#[0-9]+.*DONE" "$build/fuzz-findings/$t.log" | sed 's/^/   /' || true
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "findings in: ${failed[*]}"
  exit 1
fi
echo "no findings"

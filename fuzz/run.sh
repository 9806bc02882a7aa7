#!/usr/bin/env bash
# Runs the fuzz targets of a build folder (default build-fuzz): first replays every committed seed and
# regression input once (any crash fails), then fuzzes each target for FUZZ_SECONDS (default 60). New
# inputs go to <build>/corpus/<name>, which starts from the committed seeds; fuzz/corpus is only read.
# Crashing inputs land in <build>/artifacts/<name>/; the run fails when any target finds one. Once the
# fault is fixed, the input goes into fuzz/regressions/<name>/ under a name that says what it does.
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=${1:-build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-60}

# name, the largest input libFuzzer makes for it, and further options
TARGETS=(
  "http 16384"         # path, query lines and body
  "normalize 2048"     # three texts
  "fingerprint 8192"   # 2048 items, past the 950 that similarity compares
  # The seed files are 0.5 to 9 KB. TagLib 1.13's ASF reader spends seconds and hundreds of MB
  # (under ASan) on some damaged headers (fuzz/regressions/tags/asf-header-extension-slow), hence
  # the wider limits.
  "tags 16384 -timeout=90 -rss_limit_mb=4096"
  "lookup 16384"       # five answers: AcoustID, search, recording, release group, artist
)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# The files of a folder, without dot files (.gitkeep).
inputs_of() { [ -d "$1" ] && find "$1" -maxdepth 1 -type f ! -name '.*' | sort; return 0; }

echo "== replaying seeds and regression inputs"
for entry in "${TARGETS[@]}"; do
  read -r name _ <<<"$entry"
  mapfile -t files < <(inputs_of "fuzz/corpus/$name"; inputs_of "fuzz/regressions/$name")
  if ((${#files[@]} == 0)); then continue; fi
  if ! "$BUILD/fuzz/${name}_fuzz" "${files[@]}" >"$BUILD/replay-$name.log" 2>&1; then
    echo "FAIL: $name crashes on a committed input:" >&2
    tail -n 60 "$BUILD/replay-$name.log" >&2
    exit 1
  fi
  echo "$name: ${#files[@]} inputs pass"
done

failed=()
for entry in "${TARGETS[@]}"; do
  read -r name max_len extra <<<"$entry"
  read -r -a extra <<<"${extra:-}"
  corpus="$BUILD/corpus/$name"
  artifacts="$BUILD/artifacts/$name"
  log="$BUILD/fuzz-$name.log"
  mkdir -p "$corpus" "$artifacts"
  dict=()
  if [ -f "fuzz/$name.dict" ]; then dict=(-dict="fuzz/$name.dict"); fi
  echo "== fuzzing $name for ${SECONDS_EACH}s (log: $log)"
  # New inputs are written to the first folder only; the committed seeds are read from the second.
  if "$BUILD/fuzz/${name}_fuzz" "$corpus" "fuzz/corpus/$name" -max_total_time="$SECONDS_EACH" \
    -max_len="$max_len" -timeout=30 -print_final_stats=1 -artifact_prefix="$artifacts/" "${dict[@]}" "${extra[@]}" >"$log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$log" || true
  else
    echo "FAIL: $name found a crash; input in $artifacts/" >&2
    grep -E 'ERROR|SUMMARY|contract broken|Test unit written' "$log" >&2 || tail -n 40 "$log" >&2
    failed+=("$name")
  fi
done

if ((${#failed[@]})); then
  echo "fuzzing found crashes in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing: no crashes"

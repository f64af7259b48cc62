#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and UBSan and runs one:
#   [CORPUS=DIR] scripts/fuzz.sh TARGET SECONDS [extra libFuzzer flags]
# The run is seeded with every JPEG file the project has: the test fixtures, every fuzz
# regression folder, and the photo folder CORPUS names (searched recursively), all read-only;
# new inputs land in fuzz-out/TARGET/corpus. Each input may take 10 s and 2 GB at most
# (-timeout, -rss_limit_mb; flags given after SECONDS override them).
# Findings land in fuzz-out/TARGET/; copy each reproducer into the regression folder that the
# target's replay test reads (fuzz/<component>/CMakeLists.txt names it).
set -euo pipefail
cd "$(dirname "$0")/.."
TARGET=$1; SECONDS_=${2:-600}; shift 2 || true
BUILD=${BUILD:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DJPEGBENCH_FUZZ=ON -DJPEGBENCH_SANITIZE=ON -DJPEGBENCH_TESTS=OFF -DJPEGBENCH_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target "$TARGET" fixtures
mkdir -p "fuzz-out/$TARGET/corpus"
SEEDS=("$BUILD/fixtures" fuzz/*/regressions*/)
if [[ -n ${CORPUS:-} ]]; then
  [[ -d $CORPUS ]] || { echo "fuzz.sh: CORPUS=$CORPUS is not a folder" >&2; exit 2; }
  SEEDS+=("$CORPUS")
fi
"$BUILD/bin/$TARGET" -max_total_time="$SECONDS_" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="fuzz-out/$TARGET/" "$@" "fuzz-out/$TARGET/corpus" "${SEEDS[@]}"

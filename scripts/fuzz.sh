#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and UBSan and runs one:
#   scripts/fuzz.sh TARGET SECONDS [extra libFuzzer flags]
# Findings land in fuzz-out/TARGET/; copy each reproducer into the component's
# fuzz/<component>/regressions/ folder so the replay test keeps it.
set -euo pipefail
cd "$(dirname "$0")/.."
TARGET=$1; SECONDS_=${2:-600}; shift 2 || true
BUILD=${BUILD:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DJPEGBENCH_FUZZ=ON -DJPEGBENCH_SANITIZE=ON -DJPEGBENCH_TESTS=OFF -DJPEGBENCH_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target "$TARGET" fixtures
mkdir -p "fuzz-out/$TARGET/corpus"
cp -n "$BUILD"/fixtures/*.jpg "fuzz-out/$TARGET/corpus/" 2>/dev/null || true
"$BUILD/bin/$TARGET" -max_total_time="$SECONDS_" -artifact_prefix="fuzz-out/$TARGET/" "$@" \
  "fuzz-out/$TARGET/corpus"

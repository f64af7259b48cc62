#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer and UndefinedBehaviorSanitizer (warnings
# are errors) and runs every test, after checking the sources' format.
set -euo pipefail
cd "$(dirname "$0")/.."
# Built filter libraries must not be group-writable, or picimport refuses to load them.
umask 022
bash scripts/install-deps.sh
# The sources keep the tree's format (.clang-format); scripts/check-format.sh --fix applies it.
bash scripts/check-format.sh
BUILD=${BUILD:-build-test}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJPEGBENCH_SANITIZE=ON \
  -DJPEGBENCH_TESTS=ON -DJPEGBENCH_BENCHMARKS=ON -DJPEGBENCH_WERROR=ON
cmake --build "$BUILD" -j "$(nproc)"
# libjpeg-turbo's own test pictures (arithmetic-coded ones among them).
bash scripts/fetch-test-images.sh "$BUILD/testimages"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)"

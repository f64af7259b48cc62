#!/usr/bin/env bash
# Installs what is needed, builds the bench and runs it headless on a JPEG: the file given
# as the first argument, or a photo-like sample that the build makes itself.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD=${BUILD:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DJPEGBENCH_TESTS=OFF -DJPEGBENCH_BENCHMARKS=OFF
cmake --build "$BUILD" -j "$(nproc)"
FILE=${1:-$BUILD/fixtures/photo_1000x800.jpg}
mkdir -p "$BUILD/out"
"$BUILD/bin/jpegbench" --headless "$FILE" --save-dir "$BUILD/out"
echo "Decoded pictures: $BUILD/out"

#!/usr/bin/env bash
# Builds the jpegdec benchmark corpus on a fresh machine: 24 photo-like JPEG files
# (0.3, 2 and 12 MP; 4:2:0, 4:2:2, 4:4:4, grey; quality 75 and 95).
#   scripts/make-bench-corpus.sh [OUTDIR]    (default build-rel/bench-corpus)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-rel}
OUT=${1:-$BUILD/bench-corpus}
if ! pkg-config --exists libturbojpeg; then bash scripts/install-deps.sh; fi
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DJPEGBENCH_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j2 --target jpegdec_make_corpus jpegdec_speed
"$BUILD/bin/jpegdec_make_corpus" "$OUT"
echo "Corpus: $OUT   Run: $BUILD/bin/jpegdec_speed $OUT"

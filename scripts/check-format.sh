#!/usr/bin/env bash
# Fails when a C or C++ source of the tree differs from what .clang-format makes of it.
# With --fix, formats them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=(--dry-run --Werror)
if [ "${1:-}" = "--fix" ]; then mode=(-i); fi
find bench benchmarks bindings fuzz ijl15 jpegdec kestrel picimport platform tests \
  -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0 |
  sort -z | xargs -0 clang-format "${mode[@]}"

#!/usr/bin/env bash
# Registers the shipped import filters (SVG on librsvg, raster formats on gdk-pixbuf) from a
# build's bin folder, for the picimport library and tool:
#   scripts/register-filters.sh [BINDIR]      (default build/bin)
# The registry is /etc/jpegbench/registry, or JPEGBENCH_REGISTRY_ROOT when set; writing the
# default one needs root, and the filters are used only while their files and entries are
# owned by root and not writable by group or others.
set -euo pipefail
BIN=$(cd "${1:-$(dirname "$0")/../build/bin}" && pwd)
"$BIN/picimport" register "Raster pictures" "$BIN/libpicimport_raster.so"
"$BIN/picimport" register "SVG drawings" "$BIN/libpicimport_svg.so"
"$BIN/picimport" filters

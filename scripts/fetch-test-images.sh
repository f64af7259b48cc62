#!/usr/bin/env bash
# Fetches the test pictures of the installed libjpeg-turbo's source package (Debian's
# upstream tarball) into DIR/ (default build-test/testimages). Tests that use them are
# skipped when they are missing; a failed download is reported, not fatal.
#   scripts/fetch-test-images.sh [DIR]
set -euo pipefail
DIR=${1:-build-test/testimages}
[ -f "$DIR/testimgari.jpg" ] && exit 0
VERSION=$(dpkg-query -W -f='${source:Upstream-Version}' libjpeg62-turbo)
URL="https://deb.debian.org/debian/pool/main/libj/libjpeg-turbo/libjpeg-turbo_${VERSION}.orig.tar.gz"
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
if ! curl -fsSL --retry 3 -o "$TMP/src.tar.gz" "$URL"; then
  echo "fetch-test-images: could not download $URL; tests that need it are skipped" >&2
  exit 0
fi
mkdir -p "$DIR"
tar -xzf "$TMP/src.tar.gz" -C "$TMP" --wildcards '*/testimages/*.jpg'
cp "$TMP"/*/testimages/*.jpg "$DIR/"
echo "fetch-test-images: $(ls "$DIR" | wc -l) pictures in $DIR"

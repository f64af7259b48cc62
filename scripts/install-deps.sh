#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing the project needs.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  cmake make g++ pkg-config ca-certificates curl \
  clang libclang-rt-14-dev clang-format \
  qt6-base-dev libgl-dev \
  libjpeg-dev libjpeg62-turbo libturbojpeg0-dev libjpeg-turbo-progs \
  libgtest-dev \
  libgdk-pixbuf-2.0-dev libcairo2-dev libstb-dev librsvg2-dev binutils \
  qt6-charts-dev libqt6opengl6-dev qt6-svg-dev

#!/usr/bin/env bash
# Installs the Debian 12 packages the build and tests use, then configures and builds.
# Runs as root on a fresh machine (minimal Debian 12 included) or as any user when
# everything is already installed. Quiet and idempotent once the packages are there.
#
#   scripts/setup.sh [BUILD_TYPE] [BUILD_DIR] [TARGET...]
#     BUILD_TYPE: Release (default), Sanitize (ASan + UBSan, used by the tests) or Tsan
#                 (ThreadSanitizer, the second test step)
#     TARGET:     build only these targets (default: everything)
#   TARNWICK_WERROR=ON in the environment builds the project's code with -Werror (CI).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_TYPE="${1:-Release}"
case "$BUILD_TYPE" in
  Release) DEFAULT_DIR="$ROOT/build" ;;
  Sanitize) DEFAULT_DIR="$ROOT/build-sanitize" ;;
  Tsan) DEFAULT_DIR="$ROOT/build-tsan" ;;
  *) echo "unknown build type: $BUILD_TYPE (Release, Sanitize or Tsan)" >&2; exit 2 ;;
esac
BUILD_DIR="${2:-$DEFAULT_DIR}"
TARGETS=("${@:3}")
WERROR="${TARNWICK_WERROR:-OFF}"

PACKAGES=(
  # toolchain
  g++ make cmake ninja-build git pkg-config ccache ca-certificates
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # libraries
  libboost1.81-dev libsqlite3-dev libsodium-dev libargon2-dev libssl-dev nlohmann-json3-dev
  libicu-dev libre2-dev libfmt-dev libbrotli-dev
  # the window (optional at build time; its test runs on a virtual display)
  libwebkit2gtk-4.1-dev xvfb xauth fonts-dejavu-core libgl1-mesa-dri
  # independent peers and oracles for tests
  sqlite3 openssl python3 python3-cryptography python3-cryptography-vectors python3-websockets
  argon2 python3-mnemonic python3-argon2 brotli
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then
    if command -v sudo >/dev/null; then SUDO="sudo"; else
      echo "need root to install: ${missing[*]}" >&2; exit 1
    fi
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Refresh the package lists only when they are absent or the install cannot find a package.
  if [[ -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v -e lock -e partial)" ]]; then
    $SUDO apt-get update -qq
  fi
  if ! $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
fi

LAUNCHER=()
if command -v ccache >/dev/null; then
  # Let fresh clones in other folders (CI) reuse the cache of earlier builds.
  export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

if [[ ! -f "$BUILD_DIR/CMakeCache.txt" ]]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" \
    -DTARNWICK_WERROR="$WERROR" "${LAUNCHER[@]}" >/dev/null
elif ! grep -qx "TARNWICK_WERROR:BOOL=$WERROR" "$BUILD_DIR/CMakeCache.txt"; then
  cmake -B "$BUILD_DIR" -DTARNWICK_WERROR="$WERROR" >/dev/null
fi
# Beast WebSocket files need several GiB each to compile: size the jobs by memory.
JOBS="$(nproc)"
MEM_GIB="$(awk '/MemTotal/ {print int($2 / 1048576)}' /proc/meminfo 2>/dev/null || echo 0)"
if [[ "$MEM_GIB" -gt 0 ]]; then
  MEM_JOBS=$((MEM_GIB / 4)); ((MEM_JOBS < 2)) && MEM_JOBS=2
  ((MEM_JOBS < JOBS)) && JOBS=$MEM_JOBS
fi
# TARNWICK_JOBS caps the jobs on a shared machine.
if [[ -n "${TARNWICK_JOBS:-}" ]] && ((TARNWICK_JOBS < JOBS)); then JOBS=$TARNWICK_JOBS; fi
TARGET_ARGS=()
((${#TARGETS[@]})) && TARGET_ARGS=(--target "${TARGETS[@]}")
cmake --build "$BUILD_DIR" -j "$JOBS" "${TARGET_ARGS[@]}" | { grep -v -E '^\[[0-9]+/[0-9]+\] ' || true; }

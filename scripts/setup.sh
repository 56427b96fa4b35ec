#!/usr/bin/env bash
# Installs the Debian 12 packages the build and tests use, then configures and builds.
# Runs as root on a fresh machine (minimal Debian 12 included) or as any user when
# everything is already installed. Idempotent; each step it takes prints one line when it
# starts and one with its time when it ends.
#
#   scripts/setup.sh
#     The first run: the Release build in build/, the two programs first (build/src/tarnwick,
#     the window, and build/src/tarnwick-headless), so they can be opened at once; then the
#     tests and benchmarks, in the background when the output is a terminal (its log is
#     build/setup-tests.log) and in the foreground otherwise.
#   scripts/setup.sh BUILD_TYPE [BUILD_DIR] [TARGET...]
#     BUILD_TYPE: Release, Sanitize (ASan + UBSan, used by the tests) or Tsan
#                 (ThreadSanitizer, the second test step)
#     TARGET:     build only these targets (default: everything)
#
#   TARNWICK_JOBS=N caps the parallel compile jobs (a shared machine); by default they are
#                   sized by the cores and the memory (Beast files need several GiB each).
#   TARNWICK_WERROR=ON builds the project's code with -Werror (CI).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
FIRST_RUN=0
(($# == 0)) && FIRST_RUN=1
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
PROGRAMS=(tarnwick tarnwick-headless)

# "setup: <what>" when a step starts, "setup: <what> in N s" when it ends.
step_start=0
start_step() {
  step_start=$SECONDS
  echo "setup: $*"
}
done_step() {
  echo "setup: $* in $((SECONDS - step_start)) s"
}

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
  start_step "installing packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Refresh the package lists only when they are absent or the install cannot find a package.
  if [[ -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v -e lock -e partial)" ]]; then
    $SUDO apt-get update -qq
  fi
  if ! $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; then
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  done_step "installed the packages"
fi

LAUNCHER=()
if command -v ccache >/dev/null; then
  # Let fresh clones in other folders (CI) reuse the cache of earlier builds.
  export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# One build at a time in a folder: a later run waits for the tests and benchmarks that an
# earlier first run is still building in the background.
mkdir -p "$BUILD_DIR"
exec 9>"$BUILD_DIR/.setup.lock"
if ! flock -n 9; then
  echo "setup: waiting for the build still running in $BUILD_DIR (see $BUILD_DIR/setup-tests.log)"
  flock 9
fi

if [[ ! -f "$BUILD_DIR/CMakeCache.txt" ]]; then
  start_step "configuring the $BUILD_TYPE build in $BUILD_DIR"
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" \
    -DTARNWICK_WERROR="$WERROR" "${LAUNCHER[@]}" >/dev/null
  done_step "configured"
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

# Builds the given targets (none: everything), printing what the compiler says and no
# progress lines.
build() {
  local args=()
  (($#)) && args=(--target "$@")
  cmake --build "$BUILD_DIR" -j "$JOBS" "${args[@]}" | { grep -v -E '^\[[0-9]+/[0-9]+\] ' || true; }
}

if ((!FIRST_RUN)); then
  if ((${#TARGETS[@]})); then
    start_step "building ${TARGETS[*]} with $JOBS jobs"
  else
    start_step "building everything with $JOBS jobs"
  fi
  build "${TARGETS[@]}"
  done_step "built"
  exit 0
fi

start_step "building the program (${PROGRAMS[*]}) with $JOBS jobs"
build "${PROGRAMS[@]}"
done_step "built the program"
echo "setup: $BUILD_DIR/src/tarnwick opens the window;" \
  "$BUILD_DIR/src/tarnwick-headless serves the commands as JSON lines"

if [[ -t 1 ]]; then
  # The window can open now; the rest builds at a lower priority, holding the folder's lock.
  LOG="$BUILD_DIR/setup-tests.log"
  echo "setup: building the tests and benchmarks in the background (log: $LOG)"
  export BUILD_DIR JOBS
  setsid nohup nice bash -c '
    start=$SECONDS
    echo "setup: building the tests and benchmarks with $JOBS jobs"
    if cmake --build "$BUILD_DIR" -j "$JOBS"; then
      echo "setup: built the tests and benchmarks in $((SECONDS - start)) s"
    else
      echo "setup: the build of the tests and benchmarks failed after $((SECONDS - start)) s"
    fi' >"$LOG" 2>&1 </dev/null &
  exit 0
fi
start_step "building the tests and benchmarks with $JOBS jobs"
build
done_step "built the tests and benchmarks"

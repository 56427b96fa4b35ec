#!/usr/bin/env bash
# Sets up the packages and runs every test, in two steps:
#   1. the AddressSanitizer + UndefinedBehaviorSanitizer build, every test through CTest;
#   2. the ThreadSanitizer build of the threaded tests (sync engine, link, runner, cycles).
# The project's code is built with -Werror. Any failing test, sanitizer report or skipped
# test (a skip means an oracle the set-up installs is missing) makes it exit non-zero.
#
#   scripts/test.sh [ASAN_BUILD_DIR] [TSAN_BUILD_DIR]
#   TARNWICK_TSAN=OFF leaves out step 2.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${1:-$ROOT/build-sanitize}"
TSAN_DIR="${2:-$ROOT/build-tsan}"
export TARNWICK_WERROR=ON
JOBS="$(nproc)"
if [[ -n "${TARNWICK_JOBS:-}" ]] && ((TARNWICK_JOBS < JOBS)); then JOBS=$TARNWICK_JOBS; fi

# Runs CTest in $1 (more CTest arguments after it); fails on a failed or skipped test.
run_ctest() {
  local dir="$1" log
  shift
  log="$(mktemp)"
  local status=0
  ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 600 "$@" 2>&1 | tee "$log" ||
    status=$?
  if grep -q -E '\(Skipped\)|\*\*\*Skipped|\[  SKIPPED \]' "$log"; then
    echo "skipped tests: every oracle must be installed (scripts/setup.sh installs them)" >&2
    status=1
  fi
  rm -f "$log"
  return "$status"
}

step_start=$SECONDS
"$ROOT/scripts/setup.sh" Sanitize "$BUILD_DIR"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
run_ctest "$BUILD_DIR"
echo "test step 1 (ASan + UBSan): $((SECONDS - step_start)) s"

if [[ "${TARNWICK_TSAN:-ON}" != OFF ]]; then
  step_start=$SECONDS
  # The tests whose code runs on more than one thread: the sync library's, then the
  # application's (the sync service and its commands, enrolment, the data-key swap, the
  # background indexer, the tag commands against a lock, the shell's tasks, the HTTP plugin,
  # the interface's flows and the headless tool run in process for its heap search).
  TSAN_TESTS=(sync_engine_test ws_client_test transport_test vemo_sync_test
              ws_link_test sync_runner_test sync_cycle_test two_devices_test
              mail_two_devices_test sync_service_test sync_supervisor_test sync_commands_test
              sync_reset_test
              enrolment_test dek_swap_test draft_push_test cross_device_test
              index_test search_command_test tag_command_rows_test task_test commands_test
              opener_test views_test stats_test
              http_client_test contract_test mail_server_flows_test heap_secrets_test)
  "$ROOT/scripts/setup.sh" Tsan "$TSAN_DIR" "${TSAN_TESTS[@]}"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp"
  # Every test carries its program's name as its label.
  run_ctest "$TSAN_DIR" -L "^($(IFS='|'; echo "${TSAN_TESTS[*]}"))\$"
  echo "test step 2 (ThreadSanitizer): $((SECONDS - step_start)) s"
fi

#!/usr/bin/env bash
# Builds the libraries and the decoder, logging, updater and vision tests with AddressSanitizer
# and UndefinedBehaviorSanitizer into build-asan/, then runs those tests. Any finding aborts the
# test process, so the run fails.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize="-fsanitize=address,undefined"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1:strict_init_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export QT_QPA_PLATFORM=offscreen

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# -O1 with line tables only: a far cheaper build than the main one, still readable reports.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS="$sanitize -fno-sanitize-recover=all -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitize" -DQUORVANTA_TEST_SHARDS=16 >/dev/null
cmake --build build-asan --parallel "$(nproc)" \
  --target tests_decoder tests_logging tests_updater tests_vision

cd build-asan
ctest -L '^(decoder|logging|updater|vision)$' --output-on-failure --parallel "$(nproc)" \
  --timeout 600

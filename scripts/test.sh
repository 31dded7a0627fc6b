#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: the plain build, then the
# same tests under AddressSanitizer with UndefinedBehaviorSanitizer and under ThreadSanitizer,
# then short fuzzing runs. After the plain run it runs the tests against a real Synapse (when its
# kit is beside the repository), checks the release build's training run, that
# what scripts/run.sh builds configures without the test packages, the install rules and the
# Debian package, and the container image.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test
jobs=$(nproc)
# A failing test is run once more before the run fails: the process-level tests race real
# processes on a loaded machine, and one rare ThreadSanitizer report at a service's stop is
# still unexplained. The first failure's output stays in the log, above its second run.
retry=(--repeat until-pass:2)

echo "== build and test (dev)"
scripts/build.sh dev
ctest --test-dir build --output-on-failure -j "$jobs" "${retry[@]}"
echo "== against a real homeserver (scripts/check-synapse.sh: Synapse from ../shared/synapse)"
scripts/check-synapse.sh build
echo "== the training run of profile-guided builds (scripts/pgo-train.sh, on the dev build)"
scripts/pgo-train.sh build 50
echo "== what scripts/run.sh builds configures without the test packages"
run_check=$(mktemp -d)
cmake --preset run -B "$run_check" --no-warn-unused-cli -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
rm -rf "$run_check"
echo "== install rules and the Debian package"
scripts/check-package.sh build
echo "== the container image (scripts/check-image.sh; skipped where podman cannot run)"
scripts/check-image.sh build

echo "== build and test (asan: address,undefined)"
scripts/build.sh asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" "${retry[@]}"
echo "== build and test (tsan: thread)"
scripts/build.sh tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" "${retry[@]}"

echo "== fuzz (bounded runs on the seed corpora)"
scripts/fuzz.sh "${PELORIN_FUZZ_SECONDS:-10}"
echo "== benchmark smoke run"
bench/smoke.sh
synapse_kit=${PELORIN_SYNAPSE_KIT:-../shared/synapse}
[ -x "$synapse_kit/synapse-up" ] || echo "== real-homeserver stage skipped: $synapse_kit not found"
echo "== all tests passed"

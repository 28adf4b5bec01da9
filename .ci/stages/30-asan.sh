# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
scripts/test.sh asan

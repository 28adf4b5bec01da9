# The concurrency-heavy tests under ThreadSanitizer. Add a folder's label to
# the list when its tests run threads against each other.
set -euo pipefail
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
labels="base ws net devservice client api terminal platform"
BGT_TARGETS="$(for l in $labels; do printf '%s_test ' "$l"; done)" scripts/build.sh tsan
ctest --test-dir build/tsan -L "^($(echo $labels | tr ' ' '|'))\$" --output-on-failure -j 2 --timeout 300

# The README's test command: Release build and the whole suite. The suite runs
# in a network namespace of its own that has only loopback, so that a test
# that reaches beyond this machine (a resolver, a route out) fails here
# instead of passing wherever the network happens to answer. The build stays
# outside; inside, the test command finds it up to date.
set -euo pipefail
scripts/build.sh release
unshare --net sh -c 'ip link set lo up && exec scripts/test.sh'

# The README's test command: Release build and the whole suite.
set -euo pipefail
scripts/test.sh

# Installs the build and test dependencies.
set -euo pipefail
scripts/setup.sh

# The module dependency rules: no module includes one it must not use. Needs
# nothing but the sources, so it runs first and fails fast.
set -euo pipefail
scripts/check_deps.sh

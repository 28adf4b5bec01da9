# The Debian package of the release build: the hardening of the program, then
# the package made, linted, installed, used (version, man page, bash, zsh and
# fish completions) and removed again. The release build is up to date from
# the test stage, so the build here only checks that.
set -euo pipefail
scripts/build.sh release
scripts/check_hardening.sh build/release/bin/burrowgate
scripts/check_package.sh build/release

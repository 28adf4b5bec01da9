#!/usr/bin/env bash
# Makes the Debian package of a built configuration and checks it the way a
# user meets it: lintian, install with apt-get, the program, the man page and
# the shell completions in place, and a removal that leaves nothing behind.
#   scripts/check_package.sh [BUILD_DIR]
# BUILD_DIR defaults to build/release and must be built (scripts/build.sh
# release). Needs root: it installs the package on this machine and removes
# it again at the end, whatever happened (a burrowgate package installed
# before is gone afterwards too). scripts/setup.sh installs the tools.
set -euo pipefail
cd "$(dirname "$0")/.."

build="$(realpath "${1:-build/release}")"
pkg=burrowgate

step() { echo "package: $*"; }
fail() {
  echo "package: FAILED: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "needs root (it installs and removes the package)"
[ -f "$build/CPackConfig.cmake" ] || fail "$build is not a configured build folder"
for tool in cpack lintian dpkg-shlibdeps dpkg-parsechangelog hardening-check man file zsh fish; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs it)"
done
[ -f /usr/share/bash-completion/bash_completion ] ||
  fail "bash-completion is missing (scripts/setup.sh installs it)"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"

# The man pages as written: groff and, where it is installed, mandoc must
# have nothing to say about them.
for page in docs/man/*.1; do
  step "man page $page has no formatting warnings"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null || true)
  [ -z "$warnings" ] || fail "man --warnings on $page: $warnings"
  if command -v mandoc >/dev/null; then
    mandoc -Tlint -Wwarning "$page" || fail "mandoc -Tlint on $page"
  fi
done

step "cpack -G DEB in $build"
rm -f "$build/package/${pkg}_"*.deb
(cd "$build" && cpack -G DEB) >"$build/cpack.log" 2>&1 || {
  cat "$build/cpack.log" >&2
  fail "cpack -G DEB (log above)"
}
debs=("$build/package/${pkg}_${version}_"*.deb)
[ -f "${debs[0]}" ] || fail "no $build/package/${pkg}_${version}_<arch>.deb after cpack"
deb="${debs[0]}"
step "made $deb"
dpkg-deb --info "$deb" | sed 's/^/  /'
dpkg-deb --contents "$deb" | sed 's/^/  /'

step "lintian finds no error"
lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reports errors on $deb"

step "apt-get install $deb"
cleanup() {
  dpkg -P "$pkg" >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
scratch=$(mktemp -d)
trap cleanup EXIT
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >"$scratch/apt.log" 2>&1 || {
  cat "$scratch/apt.log" >&2
  fail "apt-get install $deb"
}
dpkg -L "$pkg" >"$scratch/listed"
files=()
while IFS= read -r f; do
  if [ -f "$f" ] || [ -L "$f" ]; then files+=("$f"); fi
done <"$scratch/listed"
step "the package installed ${#files[@]} files"

step "/usr/bin/burrowgate --version prints $version"
got=$(/usr/bin/burrowgate --version) || fail "/usr/bin/burrowgate --version exited with $?"
[ "$got" = "$version" ] || fail "/usr/bin/burrowgate --version printed '$got', not '$version'"

step "/usr/bin/burrowgate is stripped"
file -L /usr/bin/burrowgate | grep -q ', stripped' ||
  fail "the installed program is not stripped: $(file -L /usr/bin/burrowgate)"

step "the installed program is hardened"
scripts/check_hardening.sh /usr/bin/burrowgate "$build" >"$scratch/hardening.log" 2>&1 || {
  cat "$scratch/hardening.log" >&2
  fail "scripts/check_hardening.sh /usr/bin/burrowgate"
}

step "the changelog's newest entry is $version"
doc=/usr/share/doc/$pkg
[ -f "$doc/copyright" ] || fail "no $doc/copyright"
[ -f "$doc/changelog.gz" ] || fail "no $doc/changelog.gz"
zcat "$doc/changelog.gz" >"$scratch/changelog"
logged=$(dpkg-parsechangelog -l "$scratch/changelog" -S Version)
[ "$logged" = "$version" ] ||
  fail "the newest entry of packaging/changelog is $logged, the program is $version"

step "man -w burrowgate finds the page"
if [ ! -f /usr/share/man/man1/burrowgate.1.gz ] && grep -qs path-exclude /etc/dpkg/dpkg.cfg.d/*; then
  fail "the man page was not installed: /etc/dpkg/dpkg.cfg.d/ excludes paths from packages"
fi
page=$(man -w burrowgate 2>&1) || fail "man -w burrowgate: $page"
[ "$page" = /usr/share/man/man1/burrowgate.1.gz ] || fail "man -w burrowgate found $page"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings burrowgate 2>&1 >/dev/null || true)
[ -z "$warnings" ] || fail "man --warnings burrowgate: $warnings"

# The shells run with a HOME of their own, so that no start-up file of the
# user changes the result and nothing is written to the real home.
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config"
export XDG_DATA_HOME="$scratch/home/.local/share" XDG_CACHE_HOME="$scratch/home/.cache"
mkdir -p "$HOME"

# bash loads a completion when a command is first completed, through
# bash-completion's loader. An interactive shell only gets the loader when
# /etc/bash.bashrc sources bash_completion, and Debian ships those lines
# commented out; so the check sources it itself, asks the loader for
# burrowgate as a first Tab would, and runs the completion function on
# "burrowgate http 3000 --".
step "bash completes burrowgate's options"
bash_out=$(bash --norc --noprofile -c '
  . /usr/share/bash-completion/bash_completion
  _completion_loader burrowgate
  registered=$(complete -p burrowgate) || exit 3
  echo "$registered"
  fn=$(sed -n "s/.* -F \([^ ]*\) .*/\1/p" <<<"$registered")
  [ -n "$fn" ] || exit 0
  COMP_LINE="burrowgate http 3000 --"
  COMP_POINT=${#COMP_LINE}
  COMP_WORDS=(burrowgate http 3000 --)
  COMP_CWORD=3
  COMPREPLY=()
  "$fn" burrowgate -- 3000
  printf "%s\n" "${COMPREPLY[@]}"
' 2>&1) || fail "bash: no completion for burrowgate after loading bash-completion ($bash_out)"
echo "  $(head -n 1 <<<"$bash_out")"
if [ "$(wc -l <<<"$bash_out")" -gt 1 ]; then
  grep -qE -e '^--host( |=)?$' <<<"$bash_out" || fail "bash does not offer --host: $bash_out"
  echo "  $(($(wc -l <<<"$bash_out") - 1)) completions of 'burrowgate http 3000 --', --host among them"
fi

step "zsh finds the completion on its fpath"
zsh -f -c 'print -l $fpath' | grep -qx /usr/share/zsh/vendor-completions ||
  fail "/usr/share/zsh/vendor-completions is not on zsh's fpath"
zsh -f -c 'autoload -Uz compinit && compinit -u -D && (( $+_comps[burrowgate] ))' ||
  fail "zsh's compinit does not know burrowgate"

step "fish completes burrowgate's options"
fish_out=$(fish -c 'complete -C "burrowgate --"' 2>&1) || fail "fish: $fish_out"
grep -qE '^--host(\s|$)' <<<"$fish_out" || fail "fish does not offer --host: $fish_out"
echo "  $(wc -l <<<"$fish_out") completions of 'burrowgate --', --host among them"

step "dpkg -r and dpkg -P remove every file of the package"
dpkg -r "$pkg" >/dev/null || fail "dpkg -r $pkg"
# Without configuration files the package is gone after -r already; -P then
# only has something to do when dpkg still keeps it as config-files.
status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
if [ "$status" = config-files ]; then
  dpkg -P "$pkg" >/dev/null || fail "dpkg -P $pkg"
fi
status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
[ -z "$status" ] || [ "$status" = not-installed ] || fail "$pkg is $status after dpkg -P"
left=()
for f in "${files[@]}"; do
  if [ -e "$f" ] || [ -L "$f" ]; then left+=("$f"); fi
done
[ ${#left[@]} -eq 0 ] || fail "left behind after removal: ${left[*]}"
step "ok"

#!/usr/bin/env bash
# Checks that a program was built with the hardening of the release build
# (cmake/hardening.cmake):
#   scripts/check_hardening.sh BINARY [BUILD_DIR]
# BUILD_DIR is the build folder whose compile_commands.json made BINARY; by
# default the folder above BINARY's bin/ (build/release for
# build/release/bin/burrowgate). Needs hardening-check (devscripts).
#
# hardening-check reads what it can from the binary: PIE, the stack
# protector, fortified calls, RELRO, immediate binding, stack clash and
# control-flow protection. Some of these it can only see when the code uses
# them: a program whose calls the compiler proved safe has no fortified call
# left, and hardening-check then says "unknown", not "no". So any "no" fails,
# and for what the binary cannot show, the compile commands must carry the
# flag.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: scripts/check_hardening.sh BINARY [BUILD_DIR]" >&2
  exit 2
fi
binary="$1"
build="${2:-$(dirname "$(dirname "$binary")")}"
commands="$build/compile_commands.json"

fail() {
  echo "hardening: FAILED: $*" >&2
  exit 1
}

[ -f "$binary" ] || fail "no program at $binary (build it first)"
command -v hardening-check >/dev/null ||
  fail "hardening-check is missing (scripts/setup.sh installs devscripts)"
[ -f "$commands" ] || fail "no $commands: the compile commands of $binary are needed"

# Every compile command must carry each flag. The file has one "command"
# line per translation unit.
total=$(grep -c '"command":' "$commands" || true)
[ "$total" -gt 0 ] || fail "$commands lists no compile command"
has_flag() {
  grep '"command":' "$commands" | grep -c -e "$1" || true
}
for flag in -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Werror=format-security; do
  n=$(has_flag " $flag ")
  [ "$n" -eq "$total" ] || fail "$flag is in $n of the $total compile commands in $commands"
  echo "hardening: $flag in all $total compile commands"
done
# Optimised: the fortified calls need it.
n=$(has_flag ' -O0 ')
[ "$n" -eq 0 ] || fail "$n compile commands build without optimisation (-O0): no fortification"

n=$(has_flag ' -fstack-clash-protection ')
echo "hardening: -fstack-clash-protection in $n of the $total compile commands"

# Control-flow protection exists on x86 only; where the compiler could not
# add it (cmake/hardening.cmake checks), it is not asked for. Where it is
# compiled in, the program is marked as protected (the IBT and SHSTK
# property hardening-check looks for) only when every object linked into it
# is, the C library's start files included; the linker drops the mark
# otherwise. Debian 12's glibc ships start files without it, so there the
# check is that the compiler's branch targets (endbr64) are in the code.
cf_marked_crt() {
  local f path
  for f in Scrt1.o crti.o crtn.o; do
    path=$("${CXX:-c++}" -print-file-name="$f" 2>/dev/null) || return 1
    readelf -n "$path" 2>/dev/null | grep -q 'x86 feature: IBT, SHSTK' || return 1
  done
}
opts=()
if [ "$(has_flag ' -fcf-protection ')" -eq 0 ]; then
  echo "hardening: no -fcf-protection in the compile commands (not on this target): not checked"
  opts+=(--nocfprotection)
elif ! cf_marked_crt; then
  opts+=(--nocfprotection)
  n=$(has_flag ' -fcf-protection ')
  [ "$n" -eq "$total" ] || fail "-fcf-protection is in $n of the $total compile commands"
  targets=$(objdump -d --no-show-raw-insn "$binary" | grep -c 'endbr64' || true)
  [ "$targets" -gt 0 ] || fail "-fcf-protection is in the compile commands but $binary has no endbr64"
  echo "hardening: -fcf-protection in all compile commands and $targets endbr64 branch targets" \
    "in the program; the C library's start files carry no IBT/SHSTK mark, so the program" \
    "cannot, and hardening-check's control-flow check is left out"
fi

echo "hardening: hardening-check ${opts[*]} $binary"
out=$(hardening-check "${opts[@]}" "$binary" 2>&1) && rc=0 || rc=$?
echo "$out"
if [ "$rc" -ne 0 ] || grep ': no' <<<"$out" | grep -qv '(ignored)$'; then
  fail "hardening-check found a protection missing from $binary"
fi
if grep -q 'Fortify Source functions: unknown' <<<"$out"; then
  echo "hardening: no fortifiable call left in the binary; -D_FORTIFY_SOURCE=2 is in every compile command"
fi
echo "hardening: ok"

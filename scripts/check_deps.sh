#!/usr/bin/env bash
# Checks the module dependency rules: every `#include "<module>/..."` in
# src/<module>/ (src/main.cpp counts as app) and in devservice/ must name the
# module itself or one it may use. Prints each violation as file:line and
# exits 1 when there is any; exits 0 when all includes keep to the rules.
set -euo pipefail
cd "$(dirname "$0")/.."

# The modules each module uses directly; a module may also include everything
# those use, and so on. Keep this table and the links in CMakeLists.txt alike.
declare -A uses=(
  [base]=""
  [platform]="base"
  [net]="platform"
  [ws]="net"
  [protocol]="base"
  [terminal]="platform"
  [key]="terminal"
  [args]="base"
  [api]="net protocol"
  [client]="api ws protocol args"
  [menu]="api key args"
  [app]="menu client api key args ws net protocol terminal platform base"
  [devservice]="protocol base"
)

# The modules `m` may include: itself and the closure of its uses.
declare -A allowed=()
closure() {
  local m="$1" seen=" $1 " queue=(${uses[$1]}) next
  while [ ${#queue[@]} -gt 0 ]; do
    next="${queue[0]}"
    queue=("${queue[@]:1}")
    case "$seen" in *" $next "*) continue ;; esac
    seen+="$next "
    queue+=(${uses[$next]})
  done
  allowed[$m]="$seen"
}
for m in "${!uses[@]}"; do closure "$m"; done

# The module a file belongs to, or "" for a file outside every module.
moduleOf() {
  case "$1" in
    src/main.cpp) echo app ;;
    src/*/*) local rest="${1#src/}"; echo "${rest%%/*}" ;;
    devservice/*) echo devservice ;;
    *) echo "" ;;
  esac
}

status=0
while IFS= read -r file; do
  mod=$(moduleOf "$file")
  [ -n "$mod" ] || continue
  if [ -z "${allowed[$mod]+x}" ]; then
    echo "$file: module $mod has no dependency rules in scripts/check_deps.sh" >&2
    status=1
    continue
  fi
  while IFS=: read -r line target; do
    dep="${target%%/*}"
    # Only includes of our own modules are checked.
    [ -n "${uses[$dep]+x}" ] || continue
    case "${allowed[$mod]}" in *" $dep "*) continue ;; esac
    others="${allowed[$mod]/ $mod / }"
    others="${others# }"
    others="${others% }"
    echo "$file:$line: $mod must not include \"$target\" ($mod may use: ${others:-no other module})" >&2
    status=1
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' "$file" |
           sed -E 's/^([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1:\2/')
done < <(find src devservice -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' -o -name '*.in' \) | sort)

if [ "$status" -ne 0 ]; then
  echo "check_deps: includes that break the module dependency rules (README, Layout)" >&2
fi
exit "$status"

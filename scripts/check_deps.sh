#!/usr/bin/env bash
# Checks the module dependency rules: every `#include "<module>/..."` in
# src/<module>/ (src/main.cpp counts as app) and in devservice/ must name the
# module itself or one it may use. Also checks that the module table in the
# README's Layout section names the same dependencies as the build. Prints
# each violation (file:line for an include) and exits 1 when there is any;
# exits 0 when all includes and the README keep to the rules.
set -euo pipefail
cd "$(dirname "$0")/.."

# The modules each module uses directly. The build is the one source: the
# bgt_* links of each `bgt_module(<name> DEPS ...)` in CMakeLists.txt, and
# those of bgt_devservice in devservice/CMakeLists.txt.
#
# linksOf FILE HEAD prints one line per CMake call that starts with HEAD: the
# word after HEAD, then the bgt_* names among the call's arguments without
# their prefix (bgt_common, the include root, is no module).
linksOf() {
  sed 's/#.*//' "$1" | awk -v RS=')' -v head="$2" '
    {
      i = index($0, head)
      if (i == 0) next
      n = split(substr($0, i + length(head)), t, /[[:space:]]+/)
      name = ""
      out = ""
      for (k = 1; k <= n; k++) {
        if (t[k] == "") continue
        if (name == "") { name = t[k]; continue }
        if (t[k] ~ /^bgt_/ && t[k] != "bgt_common") out = out " " substr(t[k], 5)
      }
      print name out
    }'
}
declare -A uses=()
while read -r name deps; do
  uses[$name]="$deps"
done < <(linksOf CMakeLists.txt "bgt_module(";
         linksOf devservice/CMakeLists.txt "target_link_libraries(bgt_" | grep '^devservice ')
if [ -z "${uses[base]+x}" ] || [ -z "${uses[devservice]+x}" ]; then
  echo "check_deps: cannot read the module graph from CMakeLists.txt and devservice/CMakeLists.txt" >&2
  exit 1
fi

status=0

# The README's table ("| module | uses |" in the Layout section) must name
# the same modules and, for each, the same direct uses as the build: a row
# names its modules in backquotes (`app`, `devservice/`; `src/main.cpp`
# belongs to app) and its uses in backquotes, or "none of ours", or "all of
# them" (every other module of src/).
sorted() { tr ' ' '\n' <<<"$*" | sed '/^$/d' | sort -u | tr '\n' ' ' | sed 's/ $//'; }
quoted() { grep -o '`[^`]*`' <<<"$1" | tr -d '`' | tr '\n' ' '; }
# The modules of src/ but `m`.
othersThan() {
  local o
  for o in "${!uses[@]}"; do [ "$o" = devservice ] || [ "$o" = "$1" ] || echo "$o"; done
}
declare -A inReadme=()
rows=$(awk '/^\| module \| uses \|/ { on = 1; next }
            on && /^\|---/ { next }
            on && !/^\|/ { exit }
            on { print }' README.md)
if [ -z "$rows" ]; then
  echo "README.md: no module table (| module | uses |) in the Layout section" >&2
  status=1
fi
while IFS='|' read -r _ modCell useCell _; do
  [ -n "$modCell" ] || continue
  for m in $(quoted "$modCell"); do
    [ "$m" = src/main.cpp ] && continue
    m="${m%/}"
    inReadme[$m]=1
    if [ -z "${uses[$m]+x}" ]; then
      echo "README.md: the module table names $m, which the build does not have" >&2
      status=1
      continue
    fi
    case "$useCell" in
      *"none of ours"*) said="" ;;
      *"all of them"*) said=$(othersThan "$m") ;;
      *) said=$(quoted "$useCell") ;;
    esac
    if [ "$(sorted $said)" != "$(sorted ${uses[$m]})" ]; then
      echo "README.md: the module table says $m uses: $(sorted $said);" \
           "the build links: $(sorted ${uses[$m]})" >&2
      status=1
    fi
  done
done <<<"$rows"
for m in "${!uses[@]}"; do
  if [ -z "${inReadme[$m]+x}" ]; then
    echo "README.md: the module table has no row for $m (uses: $(sorted ${uses[$m]}))" >&2
    status=1
  fi
done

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

while IFS= read -r file; do
  mod=$(moduleOf "$file")
  [ -n "$mod" ] || continue
  if [ -z "${allowed[$mod]+x}" ]; then
    echo "$file: module $mod has no bgt_module(...) line in CMakeLists.txt" >&2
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
  echo "check_deps: the includes or the README's module table break the module dependency rules (README, Layout)" >&2
fi
exit "$status"

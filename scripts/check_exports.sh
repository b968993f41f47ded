#!/usr/bin/env bash
# Fails if the shared library exports any defined dynamic symbol beyond its
# entry points.  Anything else visible could interpose on, or be interposed
# by, another extension module loaded into the same interpreter.
#
# usage: scripts/check_exports.sh path/to/libkorvane.so
set -euo pipefail

lib="${1:?usage: $0 path/to/libkorvane.so}"
[ -f "$lib" ] || { echo "check_exports: no such file: $lib" >&2; exit 2; }

# Names of version definitions (the library's own name and any version
# nodes); nm lists the nodes as absolute symbols, which are not exports.
mapfile -t vernodes < <(objdump -p "$lib" | awk '
    /^Version definitions:/ { on = 1; next }
    on && NF == 0 { on = 0 }
    on && $1 ~ /^[0-9]+$/ { print $4 }')

is_vernode() {
    local n
    for n in "${vernodes[@]+"${vernodes[@]}"}"; do
        [ "$n" = "$1" ] && return 0
    done
    return 1
}

allowed() {
    case "$1" in
        PyInit_libkorvane|PyInit_korvane) return 0 ;;
        'korvane_wrapper::initialize()'|'korvane_wrapper::finalize()') return 0 ;;
        'korvane_wrapper::hand_over_interpreter()'|'korvane_wrapper::take_back_interpreter()') return 0 ;;
        'korvane_wrapper::detect_signal_wrapper('*) return 0 ;;
    esac
    return 1
}

bad=0
count=0
while read -r _value type name; do
    [ -n "${name:-}" ] || continue
    name="${name%%@*}"            # strip @VERSION / @@VERSION
    if [ "$type" = A ] && is_vernode "$name"; then
        continue
    fi
    pretty="$(printf '%s\n' "$name" | c++filt)"
    if allowed "$pretty"; then
        echo "check_exports: ok        $pretty"
        count=$((count + 1))
    else
        echo "check_exports: UNEXPECTED $type $pretty ($name)" >&2
        bad=1
    fi
done < <(nm -D --defined-only "$lib")

if [ "$bad" -ne 0 ]; then
    echo "check_exports: $lib exports symbols outside analysis/libkorvane.map's entry points" >&2
    exit 1
fi
if [ "$count" -eq 0 ]; then
    echo "check_exports: $lib exports no entry point at all" >&2
    exit 1
fi
echo "check_exports: $lib: $count entry point(s), nothing else"

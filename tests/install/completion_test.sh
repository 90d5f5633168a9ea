#!/usr/bin/env bash
# Each completion script offers its program's options and, for a trace argument, the trace files
# of the directory.
#   completion_test.sh COMPLETION_DIR
set -uo pipefail
dir=$1
main=/usr/share/bash-completion/bash_completion
[ -f "$main" ] || { echo "bash-completion not installed: skipped"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/run.vsk" "$work/notes.txt"
status=0
# complete PROGRAM WORDS...: prints the completions of the last word.
complete_line() {
    local program=$1
    shift
    (
        cd "$work" || exit 1
        # shellcheck disable=SC1090
        source "$main"
        source "$dir/$program"
        COMP_WORDS=("$program" "$@")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE="${COMP_WORDS[*]}"
        COMP_POINT=${#COMP_LINE}
        func=$(complete -p "$program" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
        "$func" "$program" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf '%s\n' "${COMPREPLY[@]}"
    )
}
expect() {
    local want=$1
    shift
    if ! complete_line "$@" | grep -qx -- "$want"; then
        echo "completion of '$*' lacks '$want'"
        status=1
    fi
}
absent() {
    local unwanted=$1
    shift
    if complete_line "$@" | grep -qx -- "$unwanted"; then
        echo "completion of '$*' offers '$unwanted'"
        status=1
    fi
}
for p in "$dir"/*; do
    program=$(basename "$p")
    expect --version "$program" --ver
done
expect --waits trace-report --wa
expect run.vsk trace-report -t ""
absent notes.txt trace-report -t ""
expect json trace-report --format j
[ -f "$dir/trace-viewer" ] && expect run.vsk trace-viewer ""
[ -f "$dir/trace-convert" ] && expect run.vsk trace-convert ""
exit $status

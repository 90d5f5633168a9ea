#!/bin/bash
# Runs an MPI program as run_case.sh does (same arguments), then checks the waits that the program
# wrote as "wait:RANK COLUMN MIN" lines against its row of trace-report -w: the column's time must
# be at least MIN microseconds (and below a minute). COLUMN: late_sender, late_recv, late_bcast,
# early_reduce, nxn.
set -u
here=$(dirname "$0")
"$here/run_case.sh" "$@" || exit 1
name=$1 work=$3 report=$7
cd "$work/$name" || exit 1
fail() {
    echo "FAIL ($name): $*"
    [ -f waits.txt ] && head -n 20 waits.txt
    exit 1
}
"$report" -w trace.vsk > waits.txt 2> waits.err || fail "trace-report -w exited with $?: $(cat waits.err)"
checked=0
while read -r rank column min; do
    case $column in
    late_sender) field=5 ;; late_recv) field=7 ;; late_bcast) field=9 ;; early_reduce) field=11 ;; nxn) field=13 ;;
    *) fail "unknown column $column" ;;
    esac
    got=$(awk -F'|' -v r="$rank" -v f="$field" '$1 + 0 == r && $1 ~ /^ *[0-9]+$/ { gsub(/ /, "", $f); print $f; exit }' waits.txt)
    [ -n "$got" ] || fail "no row for rank $rank"
    [ "$got" -ge "$min" ] && [ "$got" -lt 60000000 ] || fail "rank $rank $column is $got us, expected at least $min us"
    checked=$((checked + 1))
done < <(sed -n 's/^wait://p' expected.txt)
[ $checked -gt 0 ] || fail "the program wrote no wait lines"
echo "ok ($name waits)"

#!/bin/sh
# Whether a fresh look at an ended group costs what it did at an older
# commit: group_look_churn_bench built at each of two commits, run in turn
# (old, new, old, new, ...) beside one crowd of sleeping processes and one
# churn of short-lived ones, first on quiet cores, then on cores that two
# busy loops share. Printed per build and cores: the median, least and
# most of the runs' median wall and processor times per look, the answers
# of all their looks, the new processes a second, and the ratio new/old of
# the medians.
#
#   bench/group_look_churn.sh OLD_BENCH NEW_BENCH [RUNS] [CORES] [SECONDS]
#
# OLD_BENCH and NEW_BENCH are the two builds' bench/group_look_churn_bench
# (build the older commit in a worktree of its own, this source and
# own_pid_namespace.h copied into its bench/). RUNS (8) runs of each per
# kind of cores, each SECONDS (2) of looks, after a pair not counted; CORES (0,1) the cores everything here
# runs on, the busy loops included. VD_LOOK_CROWD (5000) and VD_LOOK_CHURN
# (1000) set the crowd and the new processes a second, VD_LOOK_MODES
# ("quiet loaded") the kinds of cores; VD_LOOK_SHOW=1 prints each run's
# figures too.
#
# Runs as root in a pid namespace of its own with its own /proc (its
# numbers are its own, and whatever is left ends with it).
set -eu

if [ "${VD_LOOK_CHURN_NS:-}" != 1 ]; then
    exec env VD_LOOK_CHURN_NS=1 taskset -c "${4:-0,1}" \
        unshare --pid --fork --mount-proc --kill-child sh "$0" "$@"
fi

old=$(realpath "$1")
new=$(realpath "$2")
runs=${3:-8}
cores=${4:-0,1}
seconds=${5:-2}
dir=$(mktemp -d)
loops=""
trap '[ -z "$loops" ] || kill $loops 2>/dev/null || true; rm -rf "$dir"' EXIT

. "$(dirname "$0")/await.sh"

# The crowd and the churn, kept until their keeper's input ends.
mkfifo "$dir/keep"
"$new" --keep --crowd="${VD_LOOK_CROWD:-5000}" --churn="${VD_LOOK_CHURN:-1000}" \
    <"$dir/keep" >"$dir/keeper.out" &
keeper=$!
exec 7>"$dir/keep"
await 'grep -qs ready "$dir/keeper.out"'

# One run of a build's looks; its figures are kept under the build's and
# the cores' names unless told not to.
run() {
    if ! "$2" --crowd=0 --churn=0 --benchmark_min_time="$seconds" >"$dir/out" 2>&1; then
        cat "$dir/out" >&2
        exit 1
    fi
    [ "${3:-}" = uncounted ] || grep '^summary:' "$dir/out" | sed "s/^summary:/$1 $mode/" >>"$dir/figures"
}

# A figure of each counted run of a build on a kind of cores, one a line.
field() {
    awk -v b="$1" -v m="$2" -v k="$3" '$1 == b && $2 == m {
        for (i = 3; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) print kv[2] } }' \
        "$dir/figures"
}
# The (upper) median, least and most of a figure.
median() { field "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int(NR / 2) + 1] }'; }
least() { field "$@" | sort -n | head -1; }
most() { field "$@" | sort -n | tail -1; }
sum() { field "$@" | awk '{ s += $1 } END { print s + 0 }'; }

report() {
    m=$1
    echo "$m cores $cores, $runs runs of each build beside $(median new "$m" processes) processes:"
    for b in old new; do
        printf '  %s: wall %s us a look (%s to %s), processor %s us (%s to %s); ' "$b" \
            "$(median $b "$m" wall_median_us)" "$(least $b "$m" wall_median_us)" \
            "$(most $b "$m" wall_median_us)" "$(median $b "$m" cpu_median_us)" \
            "$(least $b "$m" cpu_median_us)" "$(most $b "$m" cpu_median_us)"
        printf '%s looks: %s "ended", %s "running", %s failed; %s table reads a look; %s new processes a second\n' \
            "$(sum $b "$m" looks)" "$(sum $b "$m" ended)" "$(sum $b "$m" running)" \
            "$(sum $b "$m" failed)" "$(median $b "$m" tables_per_look)" \
            "$(median $b "$m" new_per_s)"
    done
    awk -v nw="$(median new "$m" wall_median_us)" -v ow="$(median old "$m" wall_median_us)" \
        -v nc="$(median new "$m" cpu_median_us)" -v oc="$(median old "$m" cpu_median_us)" \
        'BEGIN { printf "  new/old: wall %.2f, processor %.2f\n", nw / ow, nc / oc }'
}

: >"$dir/figures"
for mode in ${VD_LOOK_MODES:-quiet loaded}; do
    if [ "$mode" = loaded ]; then
        # Sessions of their own, on the cores everything here runs on.
        setsid sh -c 'while :; do :; done' &
        loops="$loops $!"
        setsid sh -c 'while :; do :; done' &
        loops="$loops $!"
    fi
    run old "$old" uncounted
    run new "$new" uncounted
    i=0
    while [ $i -lt "$runs" ]; do
        i=$((i + 1))
        run old "$old"
        run new "$new"
    done
    if [ -n "$loops" ]; then
        kill $loops
        loops=""
    fi
    report "$mode"
done
[ -z "${VD_LOOK_SHOW:-}" ] || cat "$dir/figures"
exec 7>&-
wait "$keeper"

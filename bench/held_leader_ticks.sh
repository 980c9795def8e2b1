#!/bin/sh
# What a daemon holding its agent's leader costs: an `acp` agent whose
# leader exits at once, leaving members in its group, beside 5,000
# processes listed before them. The daemon looks at the group every second
# until the end; its processor time over the measured seconds (utime +
# stime of /proc/<pid>/stat, in clock ticks) is printed.
#
#   bench/held_leader_ticks.sh build/velmar-dorvane SHAPE [SECONDS] [CROWD] [orphans]
#
# CROWD is how many processes sleep beside the group (5,000); "orphans" has
# them left to the process that collects orphans, whose children the
# members of a relay or a loop become too, rather than to a parent of
# their own.
#
# SHAPE is what the leader leaves:
#   steady  one member that runs throughout
#   relay   a relay: each member lives 2 s, starts the next and ends
#   loop    a loop that starts a short-lived child every 0.25 s, listed
#           after its children as on a machine whose numbers have wrapped
#
# Runs as root in a pid namespace of its own with its own /proc (its
# numbers are its own, and whatever is left ends with it); needs socat.
set -eu

if [ "${VD_HELD_LEADER_NS:-}" != 1 ]; then
    exec env VD_HELD_LEADER_NS=1 unshare --pid --fork --mount-proc --kill-child sh "$0" "$@"
fi

daemon=$(realpath "$1")
shape=$2
seconds=${3:-30}
crowd=${4:-5000}
orphans=${5:-}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

. "$(dirname "$0")/await.sh"

if [ "$orphans" = orphans ]; then
    # A program rather than sleep(1): tens of thousands of small processes.
    cat >"$dir/crowd.c" <<'C'
#include <stdlib.h>
#include <unistd.h>
int main(int argc, char **argv) {
    for (int i = atoi(argv[1]); i > 0; i--)
        if (fork() == 0) for (;;) pause();
    return 0;
}
C
    cc -O2 -o "$dir/crowd" "$dir/crowd.c"
    "$dir/crowd" "$crowd"
else
    sh -c "i=0; while [ \$i -lt $crowd ]; do sleep 600 & i=\$((i+1)); done; exec sleep 600" &
fi
await '[ "$(processes)" -ge "$crowd" ]'

case $shape in
steady) echo 'sleep 600 & exit 0' >"$dir/members.sh" ;;
relay) echo "export S='sleep 2; sh -c \"\$S\" & exit'; sh -c \"\$S\" & exit 0" >"$dir/members.sh" ;;
loop)
    # Started under high numbers, the loop has its children take low ones
    # from its first on, as after a wrap; the leader leaves once those
    # started under high numbers are gone.
    cat >"$dir/members.sh" <<EOF
sh -c 'while :; do sleep 0.5 & sleep 0.25; done' &
echo $((crowd + 1000)) >/proc/sys/kernel/ns_last_pid
sleep 1
exit 0
EOF
    ;;
*)
    echo "unknown shape $shape" >&2
    exit 2
    ;;
esac
# The members keep none of the agent's pipes: its exit is announced at once.
echo "exec </dev/null >/dev/null 2>&1; . $dir/members.sh" >"$dir/agent.sh"

mkdir -p "$dir/log"
VELMAR_DORVANE_TOKEN=secret "$daemon" --socket "$dir/d.sock" --log-dir "$dir/log" --no-mcp \
    2>"$dir/daemon.err" &
daemon_pid=$!
await '[ -S "$dir/d.sock" ]'

if [ "$shape" = loop ]; then echo 30000 >/proc/sys/kernel/ns_last_pid; fi
{
    echo '{"t":"hello","proto":1,"token":"secret"}'
    echo "{\"t\":\"spawn\",\"spec\":{\"argv\":[\"/bin/sh\",\"$dir/agent.sh\"],\"env\":{\"PATH\":\"/usr/bin:/bin\"},\"cwd\":\"/tmp\"}}"
    echo '{"t":"attach","fromRx":0,"fromTx":0}'
    # The client stays: an owner that leaves ends the agent.
    sleep $((seconds + 10))
} | socat - "UNIX-CONNECT:$dir/d.sock" >"$dir/client.out" &
client=$!
await 'grep -qs "\"t\":\"exit\"" "$dir/client.out"'
sleep 2

ticks() { awk '{ print $14 + $15 }' "/proc/$daemon_pid/stat"; }
before=$(ticks)
sleep "$seconds"
after=$(ticks)
echo "$shape: $((after - before)) ticks in $seconds s beside $(processes) processes"
[ -z "${VD_HELD_LEADER_SHOW:-}" ] || { cat "$dir/client.out"; cat "$dir/daemon.err"; ps -eo pid,ppid,pgid,stat,lstart,args | grep -v "sleep 600$"; }
kill "$client" 2>/dev/null || true

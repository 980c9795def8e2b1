#!/bin/bash
# Whether a daemon holds its agent's leader for as long as a chain the
# leader left runs: each generation of the chain starts the next and ends
# within a moment (0.1, 1 and 3 ms), beside 5,000 sleeping processes listed
# before it. A daemon that took the group for ended while the chain ran
# collected the leader, and from then on no stop reached the chain.
#
#   bench/chain_hold.sh build/velmar-dorvane build/tests/vd_chain [RUNS] [SECONDS]
#
# For each kind of agent and each moment, RUNS agents (20) are started one
# after another, each by a daemon of its own; each agent's shell starts the
# chain and exits at once. Printed per kind and moment: how many leaders were
# collected while the chain ran, and after how many of the daemons' SIGTERM
# the chain still ran.
#   pipe  the daemon looks at the group every second for SECONDS (5), then
#         is sent SIGTERM, which should end the chain.
#   pty   the daemon stops the group at the leader's exit (SIGTERM, then
#         SIGKILL after 2 s while a member runs); this chain ignores SIGTERM
#         and SIGHUP, so only the SIGKILL ends it. The daemon is then sent
#         SIGTERM.
#
# Runs as root in a pid namespace of its own with its own /proc (its
# numbers are its own, and whatever is left ends with it), under bash, which
# as the namespace's first process collects the chain's generations as a
# machine's init does; needs socat.
set -eu

if [ "${VD_CHAIN_HOLD_NS:-}" != 1 ]; then
    exec env VD_CHAIN_HOLD_NS=1 unshare --pid --fork --mount-proc --kill-child bash "$0" "$@"
fi

daemon=$(realpath "$1")
chain=$(realpath "$2")
runs=${3:-20}
seconds=${4:-5}
crowd=${VD_CHAIN_HOLD_CROWD:-5000}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

. "$(dirname "$0")/await.sh"
# Whether the chain runs: each generation holds the FIFO $dir/alive open
# (the agent's shell opens it for the chain alone), and its reader, started
# before each agent, sees its end once the last generation has ended, and
# leaves $dir/ended then. A look
# through /proc would not do: with thousands of processes listed before
# it, a chain member listed is gone by the time it is read, as for the
# daemon's looks before.
chain_runs() { [ ! -e "$dir/ended" ]; }
sh -c "i=0; while [ \$i -lt $crowd ]; do sleep 36000 & i=\$((i+1)); done; exec sleep 36000" &
await '[ "$(processes)" -ge "$crowd" ]'

for kind in ${VD_CHAIN_HOLD_KINDS:-pipe pty}; do
    for micros in ${VD_CHAIN_HOLD_MICROS:-100 1000 3000}; do
        collected=0
        outlived=0
        run=0
        while [ $run -lt "$runs" ]; do
            run=$((run + 1))
            rm -rf "$dir/log" "$dir/d.sock" "$dir/client.out"
            mkdir -p "$dir/log"
            VELMAR_DORVANE_TOKEN=secret "$daemon" --socket "$dir/d.sock" --log-dir "$dir/log" \
                --no-mcp 2>"$dir/daemon.err" &
            daemon_pid=$!
            await '[ -S "$dir/d.sock" ]'
            # Should nothing stop it, the chain ends by itself after this.
            limit=$((seconds + 10))
            if [ "$kind" = pipe ]; then
                script="exec </dev/null >/dev/null 2>&1 3>&-; $chain $micros $limit 4>$dir/alive & exit 0"
                mode=""
            else
                script="exec 3>&-; trap '' HUP TERM; $chain $micros $limit ign 4>$dir/alive & exit 0"
                mode=',"mode":"pty"'
            fi
            rm -f "$dir/alive" "$dir/ended"
            mkfifo "$dir/alive"
            { cat "$dir/alive" >/dev/null; : >"$dir/ended"; } &
            reader=$!
            # The owner stays until its input ends: an owner that leaves
            # ends the agent.
            rm -f "$dir/in"
            mkfifo "$dir/in"
            socat - "UNIX-CONNECT:$dir/d.sock" <"$dir/in" >"$dir/client.out" &
            client=$!
            exec 7>"$dir/in"
            echo '{"t":"hello","proto":1,"token":"secret"}' >&7
            echo "{\"t\":\"spawn\",\"spec\":{\"argv\":[\"/bin/sh\",\"-c\",\"$script\"],\"env\":{\"PATH\":\"/usr/bin:/bin\"},\"cwd\":\"/tmp\"$mode}}" >&7
            await 'grep -qs "\"t\":\"spawned\"" "$dir/client.out"'
            leader=$(grep -o '"processIdentity":{"pid":[0-9]*' "$dir/client.out" | grep -o '[0-9]*$')
            group=$(awk '{ sub(/^.*\) /, ""); print $3 }' "/proc/$leader/stat" 2>/dev/null || true)
            # Watches the leader's entry (the daemon holds its zombie) while
            # the chain runs.
            lost=0
            i=0
            while [ $i -lt $((seconds * 20)) ]; do
                if [ ! -e "/proc/$leader" ]; then
                    # A chain killed right before (a pty agent's SIGKILL)
                    # takes a moment to go.
                    sleep 0.5
                    ! chain_runs || lost=1
                    break
                fi
                i=$((i + 1))
                sleep 0.05
            done
            collected=$((collected + lost))
            [ -z "${VD_CHAIN_HOLD_SHOW:-}" ] || {
                echo "leader $leader (group ${group:-unknown}), after $i looks at its entry: lost $lost"
                cat "$dir/client.out" "$dir/daemon.err"
            } >&2
            kill -TERM "$daemon_pid"
            i=0
            while kill -0 "$daemon_pid" 2>/dev/null && [ $i -lt 200 ]; do
                i=$((i + 1))
                sleep 0.05
            done
            wait "$daemon_pid" 2>/dev/null || true
            # A stop that reached the chain has ended it by now.
            sleep 0.5
            ! chain_runs || outlived=$((outlived + 1))
            kill -KILL -- "-${group:-$leader}" 2>/dev/null || true
            exec 7>&-
            kill "$client" 2>/dev/null || true
            wait "$client" 2>/dev/null || true
            await '! chain_runs'
            wait "$reader" 2>/dev/null || true
        done
        echo "$kind, $((micros / 1000)).$((micros % 1000 / 100)) ms apart: leader collected while the chain ran $collected of $runs, chain outlived the daemon's SIGTERM $outlived of $runs (beside $(processes) processes)"
    done
done

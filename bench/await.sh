# Shell helpers shared by the benchmark scripts that drive a daemon beside a
# crowd of processes; sourced with `. "$(dirname "$0")/await.sh"` (POSIX sh).

# How many processes /proc lists.
processes() { ls /proc | grep -c '^[0-9]'; }

# Waits up to a minute for the condition (a command line) to hold.
await() {
    i=0
    until eval "$1"; do
        i=$((i + 1))
        if [ $i -gt 1200 ]; then
            echo "gave up waiting for: $1" >&2
            exit 1
        fi
        sleep 0.05
    done
}

#!/usr/bin/env bash
# The README's first command on a new home: scripts/run-server.sh must set the
# home up and start the server, which names its ports on standard error; then
# SIGTERM ends it with exit code 0.
set -euo pipefail
cd "$(dirname "$0")/.."
home="$(mktemp -d)"
log="$home/run.log"
trap 'rm -rf "$home"' EXIT
MMS_HOME="$home/data" bash scripts/run-server.sh >"$log" 2>&1 &
pid=$!
for _ in $(seq 1 120); do
    grep -q '^mms-server .*: equipment ' "$log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 1
done
if ! grep -q '^mms-server .*: equipment ' "$log"; then
    kill "$pid" 2>/dev/null || true
    echo "run-server-check: the server did not start; its output:" >&2
    cat "$log" >&2
    exit 1
fi
kill -TERM "$pid"
code=0
wait "$pid" || code=$?
if [ "$code" -ne 0 ] || [ ! -f "$home/data/MonitorData.db" ]; then
    echo "run-server-check: exit code $code; output:" >&2
    cat "$log" >&2
    exit 1
fi
echo "run-server-check: passed"

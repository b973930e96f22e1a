#!/usr/bin/env bash
# Runs an event-loop example as a user would: a nats-server on a free
# loopback port, a repository naming it, the example waiting for one message,
# and `tqb send` from another process.
# Usage: example_watch_test.sh EXAMPLE TQB
set -euo pipefail
example=$1
tqb=$2
work=$(mktemp -d)
server_pid=""
example_pid=""
cleanup() {
  [[ -n $example_pid ]] && kill -KILL "$example_pid" 2>/dev/null || true
  if [[ -n $server_pid ]]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

nats=${TQB_NATS_SERVER:-}
for candidate in /usr/bin/nats-server /usr/sbin/nats-server "$(command -v nats-server || true)"; do
  [[ -z $nats && -n $candidate && -x $candidate ]] && nats=$candidate
done
[[ -n $nats ]] || { echo "no nats-server found (set TQB_NATS_SERVER)"; exit 1; }

started=""
for _ in 1 2 3 4 5; do
  port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "$nats" -a 127.0.0.1 -p "$port" >"$work/nats.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then started=1; break; fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  [[ -n $started ]] && break
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
done
[[ -n $started ]] || { echo "nats-server did not start"; cat "$work/nats.log"; exit 1; }

"$tqb" repo init --repo "$work/r.db" --notifier "(HOST=127.0.0.1)(PORT=$port)" >/dev/null
"$example" "$work/r.db" 1 >"$work/out" 2>"$work/err" &
example_pid=$!
for _ in $(seq 200); do
  grep -q '^ready$' "$work/out" && break
  kill -0 "$example_pid" 2>/dev/null || break
  sleep 0.05
done
grep -q '^ready$' "$work/out" || { echo "the example did not get ready"; cat "$work/out" "$work/err"; exit 1; }

"$tqb" send --repo "$work/r.db" --name modeler --container 8,2 101:12 102:12:2
status=""
for _ in $(seq 300); do
  if ! kill -0 "$example_pid" 2>/dev/null; then
    wait "$example_pid" && status=0 || status=$?
    example_pid=""
    break
  fi
  sleep 0.05
done
cat "$work/out"
[[ $status == 0 ]] || { echo "the example did not leave after one message (status '$status')"; cat "$work/err"; exit 1; }
grep -q '^message from another tool, container 8 version 2, work area null$' "$work/out"
grep -q '^  element 101 of type 12, operation 1$' "$work/out"
grep -q '^  element 102 of type 12, operation 2$' "$work/out"
echo "$(basename "$example"): received the broadcast of another process in its event loop"

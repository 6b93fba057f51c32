# Sourced by the benchmark scripts that run the built console.
#
# bench_work_dir
#   Sets WORK to a new temporary folder and PIDS to an empty list; when the
#   script exits, the processes in PIDS are stopped and WORK is removed.
bench_work_dir() {
  WORK="$(mktemp -d)"
  PIDS=()
  trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$WORK"' EXIT
}

# write_console_toml FILE PORT SECRET STORE_URL [MORE]
#   Writes to FILE the configuration of a console serving loopback port PORT
#   with the cluster shared secret SECRET and the store STORE_URL; its mail
#   goes to a closed port. MORE, when given, is TOML added at the end (a
#   [[meta]] or [clusters] table, say).
write_console_toml() {
  local file="$1" port="$2" secret="$3" store="$4" more="${5:-}"
  cat >"$file" <<EOF
url = "http://127.0.0.1:$port"
hostname = "127.0.0.1"
port = "$port"

[kestrodb]
shared-secret = "$secret"

[smtp]
host = "127.0.0.1"
port = "1"
username = ""
password = ""
from_email = "quillomere@localhost"

[database]
url = "$store"
EOF
  if [ -n "$more" ]; then printf '\n%s\n' "$more" >>"$file"; fi
}

# start_console BIN PORT
#   Migrates the store of $WORK/console.toml, then runs BIN's server from
#   WORK in the background (its log in $WORK/server.log), its process ID in
#   CONSOLE_PID and added to PIDS, and returns once it answers on loopback
#   port PORT; exits the script when either fails.
start_console() {
  local bin="$1" port="$2"
  (cd "$WORK" && "$bin" migrate -c console.toml >"$WORK/migrate.log" 2>&1) || { cat "$WORK/migrate.log"; exit 1; }
  (cd "$WORK" && exec "$bin" server -c console.toml >"$WORK/server.log" 2>&1) &
  CONSOLE_PID=$!
  PIDS+=("$CONSOLE_PID")
  for _ in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:$port/api/v1/jobs" && return 0
    sleep 0.1
  done
  echo "the console did not start"
  tail "$WORK/server.log"
  exit 1
}

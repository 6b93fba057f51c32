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

# first_run_setup URL CLUSTER
#   The first run of the console at URL whose configuration lists the
#   cluster CLUSTER: its cluster user "root" (asked for until the console has
#   connected the cluster), then the administrator ada@example.com, password
#   "correct horse 1", linked to it as "root". Exits the script when a step
#   fails.
first_run_setup() {
  local url="$1" cluster="$2" status="" reply
  reply="$(mktemp)"
  for _ in $(seq 300); do
    status=$(curl -s -o "$reply" -w '%{http_code}' -H 'Content-Type: application/json' \
      -d "{\"cluster_id\":\"$cluster\",\"username\":\"root\",\"password\":\"root pass\"}" "$url/api/v1/setup/cluster_user")
    [ "$status" = 201 ] && break
    sleep 0.1
  done
  [ "$status" = 201 ] || { echo "setup of the cluster user failed: $status $(cat "$reply")"; rm -f "$reply"; exit 1; }
  status=$(curl -s -o "$reply" -w '%{http_code}' -H 'Content-Type: application/json' -d \
    "{\"first_name\":\"Ada\",\"last_name\":\"Lovelace\",\"email\":\"ada@example.com\",
      \"password\":\"correct horse 1\",\"confirmation\":\"correct horse 1\",
      \"cluster_links\":[{\"cluster_id\":\"$cluster\",\"cluster_user\":\"root\"}]}" "$url/api/v1/setup/admin")
  [ "$status" = 201 ] || { echo "setup of the administrator failed: $status $(cat "$reply")"; rm -f "$reply"; exit 1; }
  rm -f "$reply"
}

# sign_in URL [SOURCE] [EMAIL] [PASSWORD]
#   Signs in through the sign-in form, from the loopback address SOURCE when
#   given, as the administrator first_run_setup makes unless EMAIL and
#   PASSWORD say otherwise, and prints the session cookie
#   ("_reverb_session=..."); exits the script when that fails.
sign_in() {
  local url="$1" source="${2:-}" email="${3:-ada@example.com}" password="${4:-correct horse 1}" cookie
  local from=()
  [ -n "$source" ] && from=(--interface "$source")
  cookie=$(curl -s "${from[@]}" -o /dev/null -D - --data-urlencode "email=$email" --data-urlencode "password=$password" \
    "$url/auth" | tr -d '\r' | awk -F'[:;] *' 'tolower($1)=="set-cookie" && $2 ~ /^_reverb_session=/ {print $2}')
  [ -n "$cookie" ] || { echo "sign-in of $email failed" >&2; exit 1; }
  echo "$cookie"
}

# start_sim_cluster SIM SECRET
#   Starts the simulated cluster SIM (kq-simcluster: one meta and one data
#   node) with the shared secret SECRET in the background, its output in
#   $WORK/sim.out and $WORK/sim.err and its process ID added to PIDS, and sets
#   CLUSTER to its ID and META to its meta node's host:port; exits the script
#   when it does not start.
start_sim_cluster() {
  "$1" --secret "$2" --meta 1 --data 1 >"$WORK/sim.out" 2>"$WORK/sim.err" &
  PIDS+=($!)
  for _ in $(seq 100); do grep -q '^data ' "$WORK/sim.out" 2>/dev/null && break; sleep 0.1; done
  CLUSTER=$(awk '/^cluster / {print $2}' "$WORK/sim.out")
  META=$(awk '/^meta / {sub("http://", "", $2); print $2}' "$WORK/sim.out")
  [ -n "$CLUSTER" ] && [ -n "$META" ] || { echo "the simulated cluster did not start"; cat "$WORK/sim.err"; exit 1; }
}

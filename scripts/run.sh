#!/usr/bin/env bash
# The whole first run on a fresh machine: installs what is missing, builds the
# console and the simulated cluster, writes a configuration with `init` when
# there is none, brings the store's schema up to date with `migrate` and
# starts `server`.
#
# Everything it writes lives in folders the user owns:
#   KQ_CONFIG     configuration file (default: ~/.config/kestro-quillomere/console.toml);
#                 beside it, `session-secret` (mode 600) keeps the key that
#                 signs session cookies, so a restart signs nobody out
#   KQ_DATA_DIR   folder of the SQLite store a new configuration points at
#                 (default: ~/.local/share/kestro-quillomere)
#   KQ_BUILD_DIR  build folder (default: build)
#   KQ_BIN        an executable built already: run it, build nothing
# The console's own variables (PORT, URL, DATABASE_URL, SMTP_HOST,
# SESSION_SECRET, ...) override the configuration file as usual.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

if [ -n "${KQ_BIN:-}" ]; then
  BIN="$KQ_BIN"
else
  BUILD="$(bash scripts/build.sh kestrodata-quillomere kq-simcluster | tail -n 1)"
  BIN="$BUILD/kestrodata-quillomere"
fi
CONFIG="${KQ_CONFIG:-${XDG_CONFIG_HOME:-$HOME/.config}/kestro-quillomere/console.toml}"
DATA_DIR="${KQ_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/kestro-quillomere}"
SECRET_FILE="$(dirname "$CONFIG")/session-secret"

# The value of a top-level key of the configuration ("" when absent).
setting() { sed -n -e '/^\[/q' -e "s/^$1 *= *\"\([^\"]*\)\".*/\1/p" "$CONFIG" | head -n 1; }

"$BIN" version
if [ ! -e "$CONFIG" ]; then
  "$BIN" init -c "$CONFIG"
  # The default store path is a system folder; keep the store with the user.
  mkdir -p "$DATA_DIR"
  store_url="sqlite3://$DATA_DIR/quillomere.db"
  sed -i "s#^url = \"sqlite3://[^\"]*\"#url = \"${store_url//#/\\#}\"#" "$CONFIG"
  # Links in mails lead to the port the console runs on.
  if [ -n "${PORT:-}" ]; then
    # (the first of each key: the top-level one, before any table)
    sed -i -e "0,/^port = \"[^\"]*\"/s##port = \"$PORT\"#" \
      -e "0,/^url = \"\(https\?:\/\/[^/:\"]*\)\(:[0-9]*\)\?\"/s##url = \"\1:$PORT\"#" "$CONFIG"
  fi
  echo "Wrote $CONFIG (store: $store_url)"
else
  echo "Using the configuration at $CONFIG"
fi

port="${PORT:-$(setting port)}"
port="${port:-3000}"
# A configuration for this machine alone whose address names another port
# than the one the console runs on now: the links in mails follow the port.
url="$(setting url)"
if [ -z "${URL:-}" ] && [[ "$url" =~ ^(http://(localhost|127\.0\.0\.1))(:([0-9]+))?/?$ ]] &&
  [ "${BASH_REMATCH[4]:-80}" != "$port" ]; then
  export URL="${BASH_REMATCH[1]}:$port"
  echo "Links in mails use $URL (the configuration says $url)"
fi

# The key that signs session cookies, made once and kept private.
if [ -z "${SESSION_SECRET:-}" ]; then
  if [ ! -s "$SECRET_FILE" ]; then
    (umask 077 && od -An -vtx1 -N32 /dev/urandom | tr -d ' \n' >"$SECRET_FILE")
    echo "Wrote a session secret to $SECRET_FILE"
  fi
  chmod 600 "$SECRET_FILE"
  SESSION_SECRET="$(cat "$SECRET_FILE")"
  export SESSION_SECRET
fi

"$BIN" migrate -c "$CONFIG"

# The address the configuration gives (the one links in mails lead to), so
# that the browser and the mails are one site.
open_url="${URL:-$(setting url)}"
open_url="${open_url:-http://localhost:$port}"
echo
echo "Kestro Quillomere Web UI: open ${open_url%/}/"
echo
exec "$BIN" server -c "$CONFIG"

#!/usr/bin/env bash
# The whole first run on a fresh machine: installs what is missing, builds the
# console, writes a configuration with `init` when there is none, brings the
# store's schema up to date with `migrate` and starts `server`.
#
# Everything it writes lives in folders the user owns:
#   KQ_CONFIG     configuration file (default: ~/.config/kestro-quillomere/console.toml)
#   KQ_DATA_DIR   folder of the SQLite store a new configuration points at
#                 (default: ~/.local/share/kestro-quillomere)
#   KQ_BUILD_DIR  build folder (default: build)
# The console's own variables (PORT, DATABASE_URL, SMTP_HOST, ...) override the
# configuration file as usual.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

BUILD="$(bash scripts/build.sh kestrodata-quillomere | tail -n 1)"

BIN="$BUILD/kestrodata-quillomere"
CONFIG="${KQ_CONFIG:-${XDG_CONFIG_HOME:-$HOME/.config}/kestro-quillomere/console.toml}"
DATA_DIR="${KQ_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/kestro-quillomere}"

"$BIN" version
if [ ! -e "$CONFIG" ]; then
  "$BIN" init -c "$CONFIG"
  # The default store path is a system folder; keep the store with the user.
  mkdir -p "$DATA_DIR"
  store_url="sqlite3://$DATA_DIR/quillomere.db"
  sed -i "s#^url = \"sqlite3://[^\"]*\"#url = \"${store_url//#/\\#}\"#" "$CONFIG"
  echo "Wrote $CONFIG (store: $store_url)"
else
  echo "Using the configuration at $CONFIG"
fi

"$BIN" migrate -c "$CONFIG"

port="${PORT:-$(sed -n 's/^port *= *"\([^"]*\)".*/\1/p' "$CONFIG" | head -n 1)}"
echo
echo "Kestro Quillomere Web UI: open http://localhost:${port:-3000}/"
echo
exec "$BIN" server -c "$CONFIG"

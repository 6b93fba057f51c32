#!/usr/bin/env bash
# Installs every system package the console needs to build, run and test.
# Idempotent and non-interactive: packages already present are skipped.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev
  libsoci-dev libsqlite3-dev libpq-dev libmariadb-dev
  libprotobuf-dev protobuf-compiler
  libyaml-cpp-dev libzip-dev zipcmp zipmerge ziptool zip unzip
  libre2-dev libcli11-dev nlohmann-json3-dev libfmt-dev libjwt-dev libcrypt-dev
  libgtest-dev libgmock-dev libbenchmark-dev libtomlplusplus-dev
  postgresql mariadb-server sqlite3 python3-aiosmtpd openssl wrk curl
  chromium chromium-driver
  )
# Node.js (with its own npm) fetches the browser libraries and drives the
# headless browser of the end-to-end test (playwright-core, from npm).
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Browser-side libraries served from the assets box, and the browser test's
# driver; versions are pinned by the committed lock file.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# npm ci runs again when the lock file is newer than the installed tree.
if [ -f "$ROOT/package-lock.json" ] && [ "$ROOT/package-lock.json" -nt "$ROOT/node_modules/.package-lock.json" ]; then
  (cd "$ROOT" && npm ci --no-audit --no-fund --loglevel=error)
fi
# The assets box serves them as assets/javascripts/jquery.js and bootstrap.js
# (not committed; the archive packed at build time carries them).
copy_lib() {
  local from="$ROOT/node_modules/$1" to="$ROOT/assets/javascripts/$2"
  if [ -f "$from" ] && ! cmp -s "$from" "$to"; then cp "$from" "$to"; fi
}
copy_lib jquery/dist/jquery.js jquery.js
copy_lib bootstrap/dist/js/bootstrap.js bootstrap.js

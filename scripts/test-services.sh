#!/usr/bin/env bash
# Starts throw-away PostgreSQL and MariaDB servers on loopback for the store
# tests and exports their connection settings; sourced by scripts/test.sh.
#
#   kq_services_start   starts both servers, exports KQ_TEST_POSTGRES and
#                       KQ_TEST_MYSQL (SOCI connect strings, database "kq_test")
#   kq_services_stop    stops them and removes their data
#
# KQ_SERVICES_MAX_CONNECTIONS, when set, raises both servers' connection limit
# (for many test runs at once).
#
# Data lives in a mode-755 folder under /tmp so the postgres and mysql
# accounts can reach it. Servers run as those accounts when started as root.

kq_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

kq_services_start() {
  KQ_SERVICES_DIR="$(mktemp -d /tmp/kq-services.XXXXXX)"
  chmod 755 "$KQ_SERVICES_DIR"
  export KQ_SERVICES_DIR

  local as_pg=() as_my=() pg_limit="" my_limit=()
  if [ -n "${KQ_SERVICES_MAX_CONNECTIONS:-}" ]; then
    pg_limit="-c max_connections=$KQ_SERVICES_MAX_CONNECTIONS"
    my_limit=(--max-connections="$KQ_SERVICES_MAX_CONNECTIONS")
  fi
  if [ "$(id -u)" -eq 0 ]; then
    as_pg=(runuser -u postgres -- env --chdir=/)
    as_my=(--user=mysql)
  fi

  # PostgreSQL
  local pgbin
  pgbin="$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)"
  local pgdata="$KQ_SERVICES_DIR/pg" pgsock="$KQ_SERVICES_DIR/pgsock"
  mkdir -p "$pgdata" "$pgsock"
  [ "$(id -u)" -eq 0 ] && chown postgres:postgres "$pgdata" "$pgsock"
  KQ_PG_PORT="$(kq_free_port)"
  "${as_pg[@]}" "$pgbin/initdb" -D "$pgdata" -U postgres -A trust --no-sync >/dev/null
  "${as_pg[@]}" "$pgbin/pg_ctl" -D "$pgdata" -w -l "$pgdata/server.log" \
      -o "-c listen_addresses=127.0.0.1 -p $KQ_PG_PORT -k $pgsock -c fsync=off $pg_limit" start >/dev/null
  "${as_pg[@]}" "$pgbin/psql" -h 127.0.0.1 -p "$KQ_PG_PORT" -U postgres -qc "CREATE DATABASE kq_test" >/dev/null
  export KQ_PG_BIN="$pgbin" KQ_PG_DATA="$pgdata" KQ_PG_PORT
  export KQ_TEST_POSTGRES="host=127.0.0.1 port=$KQ_PG_PORT dbname=kq_test user=postgres password="
  export KQ_TEST_POSTGRES_URL="postgres://postgres@127.0.0.1:$KQ_PG_PORT/kq_test?sslmode=disable"

  # MariaDB
  # Temporary tables in a folder of its own: a MariaDB server starting (an
  # end-to-end test's own, say) removes every temporary table it finds in
  # its folder.
  local mydata="$KQ_SERVICES_DIR/my" myrun="$KQ_SERVICES_DIR/myrun" mytmp="$KQ_SERVICES_DIR/mytmp"
  mkdir -p "$mydata" "$myrun" "$mytmp"
  [ "$(id -u)" -eq 0 ] && chown mysql:mysql "$mydata" "$myrun" "$mytmp"
  KQ_MY_PORT="$(kq_free_port)"
  KQ_MY_SOCK="$myrun/my.sock"
  mariadb-install-db --no-defaults "${as_my[@]}" --datadir="$mydata" --tmpdir="$mytmp" \
      --auth-root-authentication-method=normal --skip-test-db >/dev/null 2>&1
  mariadbd --no-defaults "${as_my[@]}" --datadir="$mydata" --tmpdir="$mytmp" --bind-address=127.0.0.1 \
      --port="$KQ_MY_PORT" --socket="$KQ_MY_SOCK" --pid-file="$myrun/my.pid" \
      --skip-name-resolve --innodb-flush-log-at-trx-commit=0 "${my_limit[@]}" >"$KQ_SERVICES_DIR/my.log" 2>&1 &
  KQ_MY_PID=$!
  local i
  for i in $(seq 1 100); do
    mariadb-admin --no-defaults --socket="$KQ_MY_SOCK" -uroot ping >/dev/null 2>&1 && break
    sleep 0.1
  done
  if ! mariadb-admin --no-defaults --socket="$KQ_MY_SOCK" -uroot ping >/dev/null 2>&1; then
    echo "MariaDB did not start:" >&2; cat "$KQ_SERVICES_DIR/my.log" >&2; return 1
  fi
  mariadb --no-defaults --socket="$KQ_MY_SOCK" -uroot -e \
    "CREATE DATABASE kq_test; CREATE USER 'kq'@'127.0.0.1' IDENTIFIED BY 'kq'; GRANT ALL ON *.* TO 'kq'@'127.0.0.1' WITH GRANT OPTION;"
  export KQ_MY_PORT KQ_MY_SOCK
  export KQ_TEST_MYSQL="host=127.0.0.1 port=$KQ_MY_PORT db=kq_test user=kq password=kq charset=utf8mb4"
  export KQ_TEST_MYSQL_URL="mysql://kq:kq@127.0.0.1:$KQ_MY_PORT/kq_test"
}

kq_services_stop() {
  [ -n "${KQ_SERVICES_DIR:-}" ] || return 0
  local as_pg=()
  [ "$(id -u)" -eq 0 ] && as_pg=(runuser -u postgres -- env --chdir=/)
  [ -n "${KQ_PG_DATA:-}" ] && "${as_pg[@]}" "$KQ_PG_BIN/pg_ctl" -D "$KQ_PG_DATA" -m fast stop >/dev/null 2>&1
  [ -n "${KQ_MY_SOCK:-}" ] && mariadb-admin --no-defaults --socket="$KQ_MY_SOCK" -uroot shutdown >/dev/null 2>&1
  rm -rf "$KQ_SERVICES_DIR"
  unset KQ_SERVICES_DIR
}

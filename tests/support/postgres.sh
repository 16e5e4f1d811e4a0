#!/usr/bin/env bash
# Starts or stops a private PostgreSQL server for the tests:
#   postgres.sh start STATE_DIR   writes STATE_DIR/conninfo (libpq key=value)
#   postgres.sh stop STATE_DIR
# The cluster lives in a temporary folder with its socket there, on a free
# port, listening on no TCP address. initdb and the server refuse to run as
# root, so under root both run as the package's postgres user. Without the
# binaries it says so and fails only in CI (CI=true).
set -euo pipefail

cmd=${1:?start or stop}
state=${2:?state folder}

find_bin() {
  local name=$1
  for d in /usr/lib/postgresql/*/bin; do
    if [ -x "$d/$name" ]; then
      echo "$d/$name"
      return 0
    fi
  done
  command -v "$name" 2>/dev/null || true
}

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

case "$cmd" in
  start)
    initdb=$(find_bin initdb)
    pg_ctl=$(find_bin pg_ctl)
    rm -rf "$state"
    mkdir -p "$state"
    if [ -z "$initdb" ] || [ -z "$pg_ctl" ] || { [ "$(id -u)" -eq 0 ] && ! id postgres >/dev/null 2>&1; }; then
      echo "PostgreSQL server binaries (initdb, pg_ctl) or the postgres user are missing: install postgresql" >&2
      echo "missing" >"$state/missing"
      if [ "${CI:-}" = "true" ]; then
        exit 1
      fi
      exit 0
    fi
    dir=$(mktemp -d /tmp/zeledge-pg.XXXXXX)
    chmod 0755 "$dir"
    if [ "$(id -u)" -eq 0 ]; then
      chown postgres "$dir"
    fi
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    as_owner "$initdb" -D "$dir/data" -A trust -U postgres --no-sync -E UTF8 >"$state/initdb.log" 2>&1
    as_owner "$pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-p $port -k $dir -c listen_addresses= -c fsync=on -c max_connections=100" start >"$state/pg_ctl.log" 2>&1
    echo "$dir" >"$state/dir"
    echo "host=$dir port=$port user=postgres dbname=postgres" >"$state/conninfo"
    ;;
  stop)
    if [ -f "$state/dir" ]; then
      dir=$(cat "$state/dir")
      pg_ctl=$(find_bin pg_ctl)
      as_owner "$pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
      rm -rf "$dir"
    fi
    rm -rf "$state"
    ;;
  *)
    echo "usage: postgres.sh start|stop STATE_DIR" >&2
    exit 2
    ;;
esac

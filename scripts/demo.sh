#!/usr/bin/env bash
# The library's main job on this machine: builds the examples and runs the demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" normal -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
"$root/build/normal/examples/packet_demo"

# The database on its embedded default: a SQLite data source in a throw-away ODBC configuration.
odbc=$(mktemp -d)
trap 'rm -rf "$odbc"' EXIT
driver=$(ls /usr/lib/*/odbc/libsqlite3odbc.so 2>/dev/null | head -1)
printf '[SQLite3]\nDriver=%s\n' "${driver:-libsqlite3odbc.so}" >"$odbc/odbcinst.ini"
printf '[demo]\nDriver=SQLite3\nDatabase=%s/demo.db\n' "$odbc" >"$odbc/odbc.ini"
query() { ODBCSYSINI="$odbc" ODBCINI="$odbc/odbc.ini" "$root/build/normal/examples/db_query" demo "" "$1"; }
query "CREATE TABLE items (id INTEGER PRIMARY KEY, name VARCHAR(32), price DOUBLE PRECISION)"
query "INSERT INTO items VALUES (1, 'sword', 12.5), (2, 'great shield', 7.25), (3, 'bow', NULL)"
query "SELECT id, name, price FROM items ORDER BY id"

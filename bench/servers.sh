# Shell functions shared by bench/run.sh and bench/sweep.sh (sourced, not run): starting and
# stopping one echo server at a time on 127.0.0.1, reading its CPU time, and reading k7_load's
# RESULT line.
#
# The sourcing script sets: root (the checkout), bench (the built bench/ directory),
# library_server (the built examples/echo_server) and workers (server threads). Sourcing makes the
# scratch directory work and, on any exit, stops the server and the helper process the script
# runs beside it (helper_pid: a perf recording, a load) and removes work. start_server sets
# server_pid and port; stop_server clears server_pid. Extra
# arguments to start_server go to the library's server only (its session pool, for example).
# library_servers maps further names to other builds of the library's server (k7_NAME=PATH,
# for instance the build of an older commit), which are started as the library's server is.
# server_tls_args (empty unless the sourcing script sets them) go to every server: its TLS
# certificate and key. server_ws_args (empty unless set) go to the library's servers only: its
# WebSocket listener (--websocket PATH); the comparison peers need no setting. server_cpus (empty: no pinning) is a core list for taskset -c: the server
# and all its threads run on those cores only.

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

server_pid=""
port=""
declare -A library_servers=()
server_tls_args=()
server_ws_args=()
server_cpus=""

stop_server() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}

work=$(mktemp -d)
helper_pid=""
cleanup() {
  [ -n "$helper_pid" ] && kill "$helper_pid" 2>/dev/null
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

# start_server NAME [ARGS FOR THE LIBRARY'S SERVER...]: starts it on a free loopback port with
# $workers threads and waits until it listens; sets server_pid and port.
start_server() {
  local name=$1 wanted=0 binary pin=()
  shift
  [ -n "$server_cpus" ] && pin=(taskset -c "$server_cpus")  # taskset execs the server: $! stays its pid
  binary=${library_servers[$name]:-}
  [ "$name" = k7_echo_server ] && binary=$library_server
  case $name in
    k7_*)
      wanted=$(free_port)
      ${pin[@]+"${pin[@]}"} "$binary" --port "$wanted" --workers "$workers" ${server_tls_args[@]+"${server_tls_args[@]}"} \
        ${server_ws_args[@]+"${server_ws_args[@]}"} "$@" >"$work/$name.log" 2>&1 & ;;
    *)
      ${pin[@]+"${pin[@]}"} "$bench/$name" --port 0 --threads "$workers" ${server_tls_args[@]+"${server_tls_args[@]}"} >"$work/$name.log" 2>&1 & ;;
  esac
  server_pid=$!
  port=$wanted
  for _ in $(seq 100); do
    kill -0 "$server_pid" 2>/dev/null || { echo "$name exited: $(cat "$work/$name.log")"; server_pid=""; return 1; }
    if [ "$wanted" = 0 ]; then
      port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/$name.log" | head -1)
      [ -n "$port" ] && return 0
    elif (exec 3<>"/dev/tcp/127.0.0.1/$wanted") 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "$name did not start listening: $(cat "$work/$name.log")"
  return 1
}

# CPU time the whole process PID has used so far (user + system, all threads), in clock ticks.
process_ticks() {
  sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | awk '{print $12 + $13}'
}

# "tid name ticks" for each thread of process PID: its name (spaces as _) and the CPU time it has
# used so far (user + system), in clock ticks.
# One process for all threads, so that reading them takes little of a short window.
thread_ticks() {
  awk '{
      first = index($0, "("); last = match($0, /\) [^)]*$/)
      name = substr($0, first + 1, last - first - 1); gsub(/ /, "_", name)
      split(substr($0, last + 2), field, " ")
      print $1, name, field[12] + field[13]
    }' /proc/"$1"/task/*/stat 2>/dev/null
}

# The value of KEY in k7_load's RESULT line in FILE.
field() { sed -n "s/^RESULT.* $1=\([0-9.]*\).*/\1/p" "$2"; }

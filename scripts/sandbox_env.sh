# Sourced by the demo and the interop scripts: starts the sandbox data centre in the background
# and points quillpost's test build at it.
#   start_sandbox <quillpost-sandbox> <work dir> <sandbox options...>
# Sets sandbox_pid, exports QUILLPOST_TEST_DCS and QUILLPOST_TEST_SERVER_KEYS, and stops the
# sandbox and removes the work dir on exit.
start_sandbox() {
  local bin=$1 dir=$2
  shift 2
  sandbox_work=$dir
  trap 'stop_sandbox' EXIT
  "$bin" --ports-file "$dir/ports" --public-key-out "$dir/server.pem" "$@" >/dev/null &
  sandbox_pid=$!
  for _ in $(seq 1 600); do [ -s "$dir/ports" ] && break; sleep 0.05; done
  [ -s "$dir/ports" ] || { echo "the sandbox did not start" >&2; exit 1; }
  QUILLPOST_TEST_DCS=$(cat "$dir/ports")
  QUILLPOST_TEST_SERVER_KEYS="$dir/server.pem"
  export QUILLPOST_TEST_DCS QUILLPOST_TEST_SERVER_KEYS
}

stop_sandbox() {
  if [ -n "${sandbox_pid:-}" ]; then
    kill -TERM "$sandbox_pid" 2>/dev/null && wait "$sandbox_pid" 2>/dev/null
  fi
  rm -rf "$sandbox_work"
}

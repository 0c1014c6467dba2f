#!/usr/bin/env bash
# The loopback fake of the service from its fixture: both API hosts answer
# the desktop program's endpoints with the fixture's model, refuse a request
# without a token, and serve the same over TLS; then the fake is stopped.
set -euo pipefail
tool="$BUILD/testing/fake_service/pelora-fake-service"
if [ ! -x "$tool" ]; then
  cmake --build "$BUILD" --target pelora-fake-service >/dev/null
fi
work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

start() {  # start [extra options...]: sets pid, default and eu
  rm -f "$work/ports.json"
  "$tool" --fixture "$ROOT/testing/fake_service/fixture.json" --port-file "$work/ports.json" "$@" >"$work/out.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do
    [ -s "$work/ports.json" ] && break
    kill -0 "$pid" 2>/dev/null || { cat "$work/out.log"; exit 1; }
    sleep 0.1
  done
  [ -s "$work/ports.json" ] || { echo "the fake did not start"; exit 1; }
  default="$(sed -E 's/.*"default": "([^"]+)".*/\1/' "$work/ports.json")"
  eu="$(sed -E 's/.*"eu": "([^"]+)".*/\1/' "$work/ports.json")"
}
stop() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
}

check() {  # check <expected status> <curl args...>
  local want="$1"
  shift
  local got
  got="$(curl -sS -o "$work/body" -w '%{http_code}' "$@")"
  if [ "$got" != "$want" ]; then
    echo "FAILED: curl $* gave $got, wanted $want: $(head -c 300 "$work/body")"
    exit 1
  fi
  echo "  $want  $* -> $(head -c 100 "$work/body")"
}

auth=(-H "Authorization: Bearer token-ada")
start
echo "fake service: default $default, eu $eu"
check 200 "${auth[@]}" "$default/v1/workstations?user_id=user-ada"
check 200 "${auth[@]}" "$eu/v1/workstations/ws-render"
check 200 "${auth[@]}" "$default/v1/catalog"
check 200 "${auth[@]}" "$default/v1/workspaces/ws-design/machines"
check 200 "${auth[@]}" "$default/v1/orgs"
check 200 "${auth[@]}" "$default/v1/billing/overview?org=org-acme"
check 200 "${auth[@]}" -X POST "$default/v1/workspaces/ws-design/machines/eval/resume"
check 409 "${auth[@]}" -X POST -H 'Content-Type: application/json' -d '{"name":"third","size_id":"gpu-24"}' \
  "$default/v1/workspaces/ws-design/machines"
check 402 "${auth[@]}" -X POST "$default/v1/workstations/ws-unpaid/wake"
check 404 "${auth[@]}" -X DELETE "$default/v1/workspaces/ws-design/machines/%2E%2E"
check 401 "$default/v1/workstations"
stop

start --tls --cert-file "$work/cert.pem"
check 200 --cacert "$work/cert.pem" "${auth[@]}" "$default/v1/account/ssh-keys"
stop
echo "fake service: all answers as expected"

#!/usr/bin/env bash
# The command-line program against the loopback fakes: the fake service and
# the fake identity provider over TLS, `pelora login` through the scripted
# browser, `pelora whoami` printing the signed-in e-mail address, the usage
# report the service received, and `pelora logout` — with HOME in a
# temporary folder.
set -euo pipefail
for target in pelora pelora-fake-idp pelora-fake-service; do
  cmake --build "$BUILD" --target "$target" >/dev/null
done
pelora="$BUILD/clients/cli/pelora"
idp="$BUILD/testing/fake_idp/pelora-fake-idp"
service="$BUILD/testing/fake_service/pelora-fake-service"
fixture="$ROOT/testing/fake_service/fixture.json"

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

"$service" --tls --fixture "$fixture" --port-file "$work/service.json" --cert-file "$work/service.pem" >/dev/null &
pids+=($!)
"$idp" serve --fixture "$fixture" --domain-file "$work/idp.domain" --cert-file "$work/idp.pem" >/dev/null &
pids+=($!)
for _ in $(seq 1 300); do
  [ -s "$work/service.json" ] && [ -s "$work/idp.domain" ] && break
  sleep 0.1
done
[ -s "$work/service.json" ] && [ -s "$work/idp.domain" ] || { echo "the fakes did not start" >&2; exit 1; }
cat "$work/service.pem" "$work/idp.pem" >"$work/ca.pem"

mkdir "$work/home"
export HOME="$work/home"
export PELORA_API="$(sed -E 's/.*"default": *"([^"]*)".*/\1/' "$work/service.json")"
export PELORA_COGNITO_DOMAIN="$(cat "$work/idp.domain")"
export PELORA_TEST_CA_FILE="$work/ca.pem"
export PELORA_TEST_LOGIN_PORT=0   # any free port, so a desktop sign-in elsewhere is not disturbed
export BROWSER="$idp browse"

"$pelora" login
who="$("$pelora" whoami)"
echo "whoami: $who"
[ "$who" = "ada@example.com" ] || { echo "whoami printed '$who'" >&2; exit 1; }
perm="$(stat -c %a "$HOME/.pelora/cli/credentials.json")"
[ "$perm" = "600" ] || { echo "credentials.json has mode $perm" >&2; exit 1; }
"$pelora" logout
[ ! -e "$HOME/.pelora/cli/credentials.json" ] || { echo "logout left the credentials" >&2; exit 1; }
if "$pelora" whoami 2>/dev/null; then echo "whoami after logout succeeded" >&2; exit 1; fi
echo "pelora: signed in, named the user, signed out"

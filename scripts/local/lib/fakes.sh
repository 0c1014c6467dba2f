# Sourced by the local steps that drive `pelora` against the loopback fakes.
# Builds the program and the two fakes, starts the fake service and the fake
# identity provider over TLS in a temporary folder (stopped and removed on
# exit), and points `pelora` at them: HOME in that folder, the service and
# identity-provider addresses, a CA file trusting both, the scripted browser.
# Leaves $pelora, $idp, $service, $fixture and $work set for the step.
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

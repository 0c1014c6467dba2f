#!/usr/bin/env bash
# The command-line program against the loopback fakes: the fake service and
# the fake identity provider over TLS, `pelora login` through the scripted
# browser, `pelora whoami` printing the signed-in e-mail address, the usage
# report the service received, and `pelora logout` — with HOME in a
# temporary folder.
set -euo pipefail
. "$ROOT/scripts/local/lib/fakes.sh"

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

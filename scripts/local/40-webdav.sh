#!/usr/bin/env bash
# The files sync's WebDAV client against real peers on loopback: Debian's
# Apache with mod_dav over pinned TLS with the client identity (listing,
# metadata, MKCOL, PUT, ranged GET, MOVE, DELETE), and the scripted test server
# with the in-memory share for the change feed, its 405 fallback, ranged
# transfers with resumption and the upload retry rule.
set -euo pipefail
tests="$BUILD/core/files/pelora_core_files_tests"
if [ ! -x "$tests" ]; then
  cmake --build "$BUILD" --target pelora_core_files_tests >/dev/null
fi
"$tests" --gtest_brief=1 --gtest_filter='DavApache*:DavFeed*:DavTransfer*'

// Answers a hostile or broken server gives, for table tests of clients: each
// row of such a table is one of these behaviours against one command. A fake
// plays one in place of its own answer (FakeIdp's token endpoint through
// IdpState::token_hostile, FakeService::AnswerHostile for an API route).
//
//   for (Hostile h : {Hostile::Status500, Hostile::NoAccessToken, ...}) {
//     idp.WithState([&](IdpState& s) { s.token_hostile = h; });
//     ... run the command, check exit code, message, requests, files ...
//   }
#pragma once

#include <cstddef>
#include <string>

#include "testing/kit/server.h"

namespace pelora::testing {

enum class Hostile {
  Status500,          // 500 with a JSON error body
  Status502Html,      // 502 with an HTML page
  Html,               // 200 with an HTML page instead of JSON
  Garbage,            // 200 with bytes that are not JSON
  Escapes,            // 200 with terminal escape sequences and invalid UTF-8
  Null,               // 200 "null"
  EmptyObject,        // 200 "{}"
  EmptyBody,          // 200 with no body at all
  NoAccessToken,      // 200 with a token reply lacking access_token
  EmptyAccessToken,   // 200 with access_token ""
  NumberAccessToken,  // 200 with access_token 5
  // 200 whose access token carries a line break and a header behind it.
  HeaderInAccessToken,
  Huge,             // 200 whose body is 65 MiB of one JSON string (never a valid reply)
  Endless,          // 200 that streams a JSON array, chunked, for 80 MiB without closing it
  Hang,             // reads the request and never answers
  Reset,            // closes the connection without a byte
  CutAfterHeaders,  // sends the headers of a long reply, then closes
  NulFirst,         // 200 whose body begins with a NUL byte, then JSON
  // Token replies that are usable but whose ID token names nobody, or names
  // someone with terminal escapes (ESC, BEL) and a line break in the e-mail.
  NoIdToken,       // 200 with access and refresh tokens but no id_token
  IdTokenEscapes,  // 200 whose ID token's email claim is kHostileEmail
};

// The e-mail claim of Hostile::IdTokenEscapes.
inline constexpr char kHostileEmail[] = "a\x1b]0;owned\x07\x1b[2J@example.com\nfake line";
// The access token of the usable token replies.
inline constexpr char kHostileAccessToken[] = "token-hostile";

const char* HostileName(Hostile h);
// The answer that plays the behaviour (large bodies are made on each call).
Response HostileAnswer(Hostile h);

// Sizes the large behaviours send.
inline constexpr size_t kHostileHugeBytes = size_t(65) << 20;
inline constexpr size_t kHostileEndlessBytes = size_t(80) << 20;

}  // namespace pelora::testing

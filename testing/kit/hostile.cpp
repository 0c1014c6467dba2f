/*
 * Gives every Hostile value a short label and a Response that a Server can play. Most cases are a
 * fixed body put straight into a Response; those that misbehave on the wire set the response's
 * action or fill its chunked pieces, and the server carries that out when it writes the answer.
 * Token replies are joined from text by the local helpers rather than by a JSON writer, so odd
 * values reach the client byte for byte. Nothing is kept between calls.
 */
#include "testing/kit/hostile.h"

#include <string>
#include <string_view>
#include <vector>

namespace pelora::testing {

const char* HostileName(Hostile h) {
  switch (h) {
    case Hostile::Status500:
      return "500";
    case Hostile::Status502Html:
      return "502 html";
    case Hostile::Html:
      return "html";
    case Hostile::Garbage:
      return "garbage";
    case Hostile::Escapes:
      return "escapes";
    case Hostile::Null:
      return "null";
    case Hostile::EmptyObject:
      return "{}";
    case Hostile::EmptyBody:
      return "empty body";
    case Hostile::NoAccessToken:
      return "no access_token";
    case Hostile::EmptyAccessToken:
      return "empty access_token";
    case Hostile::NumberAccessToken:
      return "number access_token";
    case Hostile::HeaderInAccessToken:
      return "access_token with a header";
    case Hostile::Huge:
      return "65 MiB";
    case Hostile::Endless:
      return "endless";
    case Hostile::Hang:
      return "hang";
    case Hostile::Reset:
      return "reset";
    case Hostile::CutAfterHeaders:
      return "cut after headers";
    case Hostile::NulFirst:
      return "NUL first";
    case Hostile::NoIdToken:
      return "no id_token";
    case Hostile::IdTokenEscapes:
      return "id_token with escapes";
  }
  return "?";
}

namespace {

const char kHtml[] =
    "<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head><body><h1>Bad Gateway</h1>"
    "<p>The upstream server did not answer.</p></body></html>\n";

// Base64url without padding, as JWTs use it. Three bytes make 24 bits, read as four 6-bit digits;
// one or two bytes left over give two or three digits. The single byte "a" (0x61) becomes
// 0x610000, whose top digits are 24 and 16, so the result is "YQ".
std::string Base64Url(std::string_view in) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int s : {18, 12, 6, 0}) out += kDigits[(v >> s) & 63];
  }
  if (size_t left = in.size() - i; left > 0) {
    unsigned v = (unsigned char)in[i] << 16 | (left > 1 ? (unsigned char)in[i + 1] << 8 : 0);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    if (left > 1) out += kDigits[(v >> 6) & 63];
  }
  return out;
}

// An unsigned three-part ID token carrying the claims text as it stands.
std::string IdToken(std::string_view claims) { return Base64Url(R"({"alg":"none"})") + "." + Base64Url(claims) + "."; }

// The member goes in verbatim before the closing brace, so a non-empty one must bring its own
// leading comma; an empty one leaves id_token out.
std::string TokenReplyWith(const std::string& idTokenMember) {
  return std::string(R"({"access_token":")") + kHostileAccessToken +
         R"(","refresh_token":"rt-hostile","expires_in":3600,"token_type":"Bearer")" + idTokenMember + "}";
}

}  // namespace

Response HostileAnswer(Hostile h) {
  switch (h) {
    case Hostile::Status500:
      return Response::Json(R"({"error":"internal error"})", 500);
    case Hostile::Status502Html:
      return Response::Text(kHtml, 502, "text/html");
    case Hostile::Html:
      return Response::Text(kHtml, 200, "text/html");
    case Hostile::Garbage:
      return Response::Text("this is not json at all", 200, "application/json");
    case Hostile::Escapes:
      return Response::Text("\x1b]0;owned\x07\x1b[2J\xff\xfe<not json>", 200, "application/json");
    case Hostile::Null:
      return Response::Json("null");
    case Hostile::EmptyObject:
      return Response::Json("{}");
    case Hostile::EmptyBody:
      return Response::Json("");
    case Hostile::NoAccessToken:
      return Response::Json(R"({"id_token":"a.b.c","refresh_token":"rt-hostile","expires_in":3600})");
    case Hostile::EmptyAccessToken:
      return Response::Json(R"({"access_token":"","refresh_token":"rt-hostile","expires_in":3600})");
    case Hostile::NumberAccessToken:
      return Response::Json(R"({"access_token":5,"expires_in":3600})");
    case Hostile::HeaderInAccessToken:
      // In a raw string \r\n stays as backslash pairs, so the body is valid JSON and the line
      // break appears only once the client decodes the token.
      return Response::Json(R"({"access_token":"token-hostile\r\nX-Injected: yes","refresh_token":"rt-hostile",)"
                            R"("expires_in":3600})");
    case Hostile::Huge: {
      // Made at its full size at once: a string grown past 64 MiB is copied
      // as it grows, and every table row asks for this body twice.
      std::string body;
      body.reserve(kHostileHugeBytes);
      body = "\"";
      // The two bytes left out are the quotes around the text.
      body.append(kHostileHugeBytes - 2, 'x');
      body += '"';
      return Response::Json(std::move(body));
    }
    case Hostile::Endless: {
      // An array that keeps going, chunked (no length announced): no prefix of
      // it is a whole value.
      std::string piece;
      // Each element is 14 bytes, and the loop stops at 74,898 of them: 1,048,572 bytes, which
      // stays inside the reserved MiB.
      piece.reserve(1 << 20);
      while (piece.size() + 16 <= (size_t(1) << 20)) piece += "{\"a\":1234567},";
      Response r = Response::Json("");
      r.chunked = true;
      // 80 whole pieces fit into 80 MiB, and the 2 covers the opening bracket and the last piece
      // that passes the limit, so the vector is not reallocated.
      r.pieces.reserve(kHostileEndlessBytes / piece.size() + 2);
      r.pieces.push_back("[");
      for (size_t sent = 1; sent < kHostileEndlessBytes; sent += piece.size()) r.pieces.push_back(piece);
      return r;
    }
    case Hostile::Hang:
      return Response::Never();
    case Hostile::Reset:
      return Response::DropConnection();
    case Hostile::CutAfterHeaders: {
      // The 4096 spaces only serve to announce a Content-Length of 4096, of which the client then
      // gets nothing.
      Response r = Response::Json(std::string(4096, ' '));
      r.action = Response::Action::CloseAfterHeaders;
      return r;
    }
    case Hostile::NulFirst:
      // The NUL is built by count, because a literal that starts with one would be read as an
      // empty C string.
      return Response::Json(std::string(1, '\0') + R"({"workstations":[]})");
    case Hostile::NoIdToken:
      return Response::Json(TokenReplyWith(""));
    case Hostile::IdTokenEscapes: {
      // Written as JSON escapes in the claims, as a token endpoint would.
      const std::string claims =
          R"({"sub":"user-hostile","email":"a\u001b]0;owned\u0007\u001b[2J@example.com\nfake line"})";
      return Response::Json(TokenReplyWith(R"(,"id_token":")" + IdToken(claims) + "\""));
    }
  }
  return Response::Status(500);
}

}  // namespace pelora::testing

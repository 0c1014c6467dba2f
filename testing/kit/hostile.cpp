#include "testing/kit/hostile.h"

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
  }
  return "?";
}

namespace {

const char kHtml[] =
    "<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head><body><h1>Bad Gateway</h1>"
    "<p>The upstream server did not answer.</p></body></html>\n";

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
    case Hostile::Huge: {
      std::string body = "\"";
      body.append(kHostileHugeBytes - 2, 'x');
      body += '"';
      return Response::Json(std::move(body));
    }
    case Hostile::Endless: {
      // An array that keeps going, chunked (no length announced): no prefix of
      // it is a whole value.
      std::string piece;
      piece.reserve(1 << 20);
      while (piece.size() + 16 <= (size_t(1) << 20)) piece += "{\"a\":1234567},";
      Response r = Response::Json("");
      r.chunked = true;
      r.pieces.push_back("[");
      for (size_t sent = 1; sent < kHostileEndlessBytes; sent += piece.size()) r.pieces.push_back(piece);
      return r;
    }
    case Hostile::Hang:
      return Response::Never();
    case Hostile::Reset:
      return Response::DropConnection();
    case Hostile::CutAfterHeaders: {
      Response r = Response::Json(std::string(4096, ' '));
      r.action = Response::Action::CloseAfterHeaders;
      return r;
    }
  }
  return Response::Status(500);
}

}  // namespace pelora::testing

// A reply that is small on the wire and huge once inflated: a gzip body of
// zero bytes, about a thousandth of its inflated size, with
// "Content-Encoding: gzip". A client that caps what it reads must count the
// inflated bytes to stop it.
//
//   server.Route("GET", "/v1/catalog", [](const Request&) { return GzipBombAnswer(size_t(256) << 20); });
#pragma once

#include <cstddef>
#include <string>

#include "testing/kit/server.h"

namespace pelora::testing {

// The gzip stream of `inflated_bytes` zero bytes (a whole number of MiB is
// made quickest); a complete, valid stream with its CRC and length.
std::string GzipOfZeros(size_t inflated_bytes);
// 200 with that body, the given type and "Content-Encoding: gzip".
Response GzipBombAnswer(size_t inflated_bytes, std::string content_type = "application/json");

}  // namespace pelora::testing

/*
 * Builds a gzip stream that inflates to a requested number of zero bytes, and wraps it as an HTTP
 * answer. One full piece is compressed once and its bytes repeated, then come the remainder, the
 * closing block and the trailer. The checksum is combined from the pieces in the same way, so the
 * full inflated data is never held in memory.
 */
#include "testing/kit/gzip_bomb.h"

#include <stdexcept>

#include <zlib.h>

namespace pelora::testing {

namespace {
constexpr size_t kPiece = size_t(1) << 20;

// Raw deflate of `n` zero bytes ended by a full flush: byte-aligned and free
// of references to earlier data, so the same bytes may follow each other.
std::string DeflatePiece(z_stream& z, size_t n) {
  std::string zeros(n, '\0');
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(zeros.data());
  z.avail_in = static_cast<uInt>(zeros.size());
  char buf[16384];
  // A completely filled buffer may mean more output is waiting, so the loop ends only when one
  // comes back with room left.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    if (deflate(&z, Z_FULL_FLUSH) == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
    out.append(buf, sizeof buf - z.avail_out);
  } while (z.avail_out == 0);
  return out;
}

void PutLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
}  // namespace

std::string GzipOfZeros(size_t inflated_bytes) {
  z_stream z{};
  // Negative window bits give raw deflate without the zlib wrapper, as the gzip header and trailer
  // are written by hand.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10);  // gzip header: deflate, no name, no time
  const size_t whole = inflated_bytes / kPiece;
  const size_t rest = inflated_bytes % kPiece;
  std::string piece;
  // For 2.5 MiB, whole is 2 and rest is 524288: the same compressed piece goes in twice, then a
  // half piece.
  if (whole > 0) piece = DeflatePiece(z, kPiece);
  for (size_t i = 0; i < whole; ++i) out += piece;
  if (rest > 0) out += DeflatePiece(z, rest);
  char buf[64];
  z.next_in = nullptr;
  z.avail_in = 0;
  z.next_out = reinterpret_cast<Bytef*>(buf);
  z.avail_out = sizeof buf;
  // The flushed pieces leave the deflate stream open; Z_FINISH writes the final block that ends
  // it.
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  out.append(buf, sizeof buf - z.avail_out);
  deflateEnd(&z);

  const std::string zeros(kPiece, '\0');
  const uLong piece_crc = crc32(0L, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(kPiece));
  uLong crc = crc32(0L, Z_NULL, 0);
  for (size_t i = 0; i < whole; ++i) crc = crc32_combine(crc, piece_crc, static_cast<z_off_t>(kPiece));
  crc = crc32_combine(crc, crc32(0L, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(rest)),
                      static_cast<z_off_t>(rest));
  PutLe32(out, static_cast<uint32_t>(crc));
  // The trailer holds the size modulo 2^32, so 4 GiB is stored as 0.
  PutLe32(out, static_cast<uint32_t>(inflated_bytes & 0xffffffffu));
  return out;
}

Response GzipBombAnswer(size_t inflated_bytes, std::string content_type) {
  Response r;
  r.status = 200;
  r.body = GzipOfZeros(inflated_bytes);
  r.headers.push_back({"Content-Type", std::move(content_type)});
  r.headers.push_back({"Content-Encoding", "gzip"});
  return r;
}

}  // namespace pelora::testing

/*
 * Packs a list of changes into one self-checking byte slot and unpacks it again. Encoding builds
 * the body first, since the header in front of it carries the body's length and hash beside a
 * sequence number. Decoding parses the body only after the mark, length and hash agree, so a slot
 * cut short gives nothing rather than part of a list. Both directions rely on the same field
 * order, with integers as eight bytes and text led by its length.
 */
#include "platform/detail/cloud_files_kept.h"

namespace pelora::platform::cf_detail {

std::string encode_ranges(const std::vector<Range>& ranges) {
  std::string out(ranges.size() * 16, '\0');
  for (size_t i = 0; i < ranges.size(); ++i)
    for (int k = 0; k < 8; ++k) {
      // Low byte first, whatever the machine's own order: a = 0x0102 puts 0x02 at offset 0 and
      // 0x01 at offset 1, while b starts at offset 8.
      out[i * 16 + k] = static_cast<char>(ranges[i].a >> (8 * k));
      out[i * 16 + 8 + k] = static_cast<char>(ranges[i].b >> (8 * k));
    }
  return out;
}

std::vector<Range> decode_ranges(const unsigned char* p, int n) {
  std::vector<Range> out;
  // A null pointer gives an empty list, and a tail shorter than 16 bytes is dropped: n = 40 yields
  // two ranges at most.
  for (int i = 0; p && i + 16 <= n; i += 16) {
    Range r;
    for (int k = 0; k < 8; ++k) {
      r.a |= uint64_t{p[i + k]} << (8 * k);
      r.b |= uint64_t{p[i + 8 + k]} << (8 * k);
    }
    if (r.b > r.a) out.push_back(r);
  }
  return out;
}

namespace {

constexpr char kKeptMagic[8] = {'P', 'L', 'R', 'K', 'E', 'P', 'T', '1'};
constexpr size_t kKeptHeader = 32;  // mark, sequence, body length, body hash

uint64_t hash_bytes(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  // The product wraps at 64 bits; changing either constant makes slots already written fail to
  // decode.
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

void put_u64(std::string& out, uint64_t v) {
  for (int k = 0; k < 8; ++k) out += static_cast<char>(v >> (8 * k));
}
void put_text(std::string& out, std::string_view t) {
  put_u64(out, t.size());
  out.append(t);
}

// Reads what put_u64 and put_text wrote, never past the end.
struct Reader {
  std::string_view in;
  bool ok = true;
  uint64_t u64() {
    if (in.size() < 8) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v |= uint64_t{static_cast<unsigned char>(in[k])} << (8 * k);
    in.remove_prefix(8);
    return v;
  }
  std::string text() {
    const uint64_t n = u64();
    // The length is checked against the bytes left before it is used, so a damaged one fails here
    // instead of yielding shortened text.
    if (!ok || n > in.size()) {
      ok = false;
      return std::string();
    }
    std::string t(in.substr(0, n));
    in.remove_prefix(n);
    return t;
  }
};

// The changes to keep, as the room kept for them holds them (what a crash
// may lose left out).
std::string encode_changes(const std::vector<Change>& changes) {
  std::string body;
  for (const Change& c : changes) {
    if (c.mayLose) continue;
    body += c.moveTo ? 'm' : c.erase ? 'e' : 'p';
    put_text(body, c.rel);
    if (c.moveTo) {
      put_text(body, *c.moveTo);
      continue;
    }
    if (c.erase) continue;
    const Item& it = c.item;
    // Placeholder and populated alone give 1 | 4 = 5; decode_changes tests these same bits.
    put_u64(body, (it.placeholder ? 1u : 0u) | (it.inSync ? 2u : 0u) | (it.populated ? 4u : 0u) | (it.stub ? 8u : 0u) |
                      (it.writeFailed ? 16u : 0u));
    put_text(body, it.identity);
    put_text(body, encode_ranges(it.hydrated));
    put_u64(body, it.size);
    put_u64(body, static_cast<uint64_t>(it.mtimeNs));
    put_u64(body, static_cast<uint64_t>(it.ctimeNs));
  }
  return body;
}

// What encode_changes wrote; nothing when it is not that.
std::optional<std::vector<Change>> decode_changes(std::string_view body) {
  std::vector<Change> out;
  Reader r{body};
  while (r.ok && !r.in.empty()) {
    const char kind = r.in[0];
    r.in.remove_prefix(1);
    Change c;
    c.rel = r.text();
    if (kind == 'm') {
      c.moveTo = r.text();
    } else if (kind == 'e') {
      c.erase = true;
    } else if (kind == 'p') {
      const uint64_t flags = r.u64();
      c.item.placeholder = flags & 1;
      c.item.inSync = flags & 2;
      c.item.populated = flags & 4;
      c.item.stub = flags & 8;
      c.item.writeFailed = flags & 16;
      c.item.identity = r.text();
      const std::string ranges = r.text();
      c.item.hydrated =
          decode_ranges(reinterpret_cast<const unsigned char*>(ranges.data()), static_cast<int>(ranges.size()));
      c.item.size = r.u64();
      c.item.mtimeNs = static_cast<int64_t>(r.u64());
      c.item.ctimeNs = static_cast<int64_t>(r.u64());
    } else {
      return std::nullopt;
    }
    // A short read leaves ok false for good, so this one check covers all the fields read above.
    if (!r.ok) return std::nullopt;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

std::string EncodeKeptSlot(uint64_t seq, const std::vector<Change>& changes) {
  const std::string body = encode_changes(changes);
  // An empty list still makes a 32-byte header, so an empty result means only that the changes did
  // not fit.
  if (kKeptHeader + body.size() > kKeptSlot) return std::string();
  std::string slot(kKeptMagic, sizeof kKeptMagic);
  put_u64(slot, seq);
  put_u64(slot, body.size());
  put_u64(slot, hash_bytes(body));
  slot += body;
  return slot;
}

std::optional<KeptSlot> DecodeKeptSlot(std::string_view bytes) {
  if (bytes.size() < kKeptHeader ||
      bytes.substr(0, sizeof kKeptMagic) != std::string_view(kKeptMagic, sizeof kKeptMagic))
    return std::nullopt;
  Reader r{bytes.substr(sizeof kKeptMagic, kKeptHeader - sizeof kKeptMagic)};
  KeptSlot out;
  out.seq = r.u64();
  const uint64_t length = r.u64(), hash = r.u64();
  // The size check above keeps this subtraction from wrapping. Bytes after the body are ignored:
  // 100 bytes with a length of 40 use only the first 72.
  if (!r.ok || length > bytes.size() - kKeptHeader) return std::nullopt;
  const std::string_view body = bytes.substr(kKeptHeader, length);
  if (hash_bytes(body) != hash) return std::nullopt;
  std::optional<std::vector<Change>> changes = decode_changes(body);
  if (!changes) return std::nullopt;
  out.changes = std::move(*changes);
  return out;
}

}  // namespace pelora::platform::cf_detail

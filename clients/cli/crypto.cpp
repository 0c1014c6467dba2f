/*
 * Random bytes and SHA-256 run through function pointers taken from libcrypto once per process;
 * the base64url pair is plain arithmetic and needs no library. cryptoLoad keeps the outcome of
 * that one attempt, and its callers test the api pointer before using it. randomBytes reports a
 * failed load as an Error, sha256 as an empty string. randomURLSafe and newUUIDv4 both draw from
 * randomBytes.
 */
#include "cli/crypto.h"

#include <type_traits>

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace pelora::cli {

namespace {

const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Like libcurl (http.cpp), OpenSSL's libcrypto is loaded on first use rather
// than linked: resolving its symbols at start-up would cost every command,
// help and usage errors included, more than the command itself.
struct CryptoApi {
  int (*rand_bytes)(unsigned char* buf, int num);
  int (*digest)(const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
                ENGINE* impl);
  const EVP_MD* (*sha256)();
};

struct CryptoLoad {
  const CryptoApi* api = nullptr;
  std::string failure;
};

CryptoLoad loadCrypto() {
  CryptoLoad out;
  void* lib = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = dlerror();
    out.failure = std::string("cannot load libcrypto: ") + (e ? e : "not found");
    return out;
  }
  // Static, because out.api points at it after this function returns. The library handle is never
  // closed, so the pointers stay valid.
  static CryptoApi a;
  auto bind = [&](auto& fn, const char* name) {
    // decltype(fn) is a reference type here, and the cast needs the bare function pointer type.
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
    // Only the first missing symbol is named; any missing one leaves api null.
    if (!fn && out.failure.empty()) out.failure = std::string("libcrypto has no ") + name;
  };
  bind(a.rand_bytes, "RAND_bytes");
  bind(a.digest, "EVP_Digest");
  bind(a.sha256, "EVP_sha256");
  if (out.failure.empty()) out.api = &a;
  return out;
}

const CryptoLoad& cryptoLoad() {
  // The static runs the load once, even with several threads; a failure is kept too and not
  // retried.
  static const CryptoLoad loaded = loadCrypto();
  return loaded;
}

}  // namespace

Error randomBytes(size_t n, std::string& out) {
  out.assign(n, '\0');
  if (n == 0) return {};
  const CryptoApi* c = cryptoLoad().api;
  if (!c) {
    out.clear();
    return newError("the system's random source failed: " + cryptoLoad().failure);
  }
  if (c->rand_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    out.clear();
    return newError("the system's random source failed");
  }
  return {};
}

std::string sha256(std::string_view data) {
  const CryptoApi* c = cryptoLoad().api;
  if (!c) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (c->digest(data.data(), data.size(), md, &len, c->sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string base64UrlEncode(std::string_view data) {
  std::string out;
  // This is 4n/3 rounded up: 1 byte gives 2 characters, 2 give 3, 3 give 4.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  // Without the cast a byte of 0x80 or more could be a negative char and spoil the bits above it.
  auto b = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5, 46: "TWFu".
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    unsigned v = b(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64UrlDecode(std::string_view text) {
  // One character over a group of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-')
      v = 62;
    else if (c == '_')
      v = 63;
    else
      return std::nullopt;
    // Old bits shift out of the top of acc; bits counts the unread low ones, at most 12 here.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

Error randomURLSafe(size_t n, std::string& out) {
  std::string raw;
  if (Error e = randomBytes(n, raw)) return e;
  out = base64UrlEncode(raw);
  return {};
}

std::string newUUIDv4() {
  std::string b;
  if (randomBytes(16, b)) b.assign(16, '\0');
  // The high half of byte 6 becomes the version, 4: 0xAB turns into 0x4B.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  // The top two bits become 10, so this group starts with 8, 9, a or b.
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    unsigned char c = static_cast<unsigned char>(b[i]);
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace pelora::cli

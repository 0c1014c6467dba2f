/*
 * Keeps a persistent device id and, independently, computes certificate fingerprints. GetDeviceId
 * is the cached entry point: under its lock, LoadOrCreateDeviceId reads the file named by
 * DeviceIdPath, or makes a new id and tries to save it. Holding the lock throughout stops two
 * threads from each creating an id. Calling LoadOrCreateDeviceId directly bypasses both the lock
 * and the cache.
 */
#include "PeloraWindows/orchestrator/device_identity.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "PeloraWindows/orchestrator/detail/text.h"

namespace pelora::orchestrator {

namespace {

std::wstring NewUuid() {
  unsigned char b[16];
  // Without random bytes the result is empty, which GetDeviceId does not treat as cached.
  if (RAND_bytes(b, sizeof b) != 1) return {};
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr wchar_t kHex[] = L"0123456789abcdef";
  std::wstring out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back(L'-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

bool IsTrimmed(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

}  // namespace

std::wstring TrimSpaces(std::wstring_view text) {
  size_t end = text.size();
  while (end > 0 && IsTrimmed(text[end - 1])) --end;
  // The second scan stops at the trimmed end, so text made only of spaces gives an empty string.
  size_t begin = 0;
  while (begin < end && IsTrimmed(text[begin])) ++begin;
  return std::wstring(text.substr(begin, end - begin));
}

std::filesystem::path DeviceIdPath() {
  const char* base = std::getenv("LOCALAPPDATA");
  if (base == nullptr || *base == '\0') return {};
  std::filesystem::path folder = std::filesystem::path(base) / "Pelora";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // a failure shows up when writing
  return folder / "device-id";
}

std::wstring LoadOrCreateDeviceId() {
  const std::filesystem::path path = DeviceIdPath();
  std::error_code ec;
  if (!path.empty() && std::filesystem::exists(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (in && std::getline(in, line)) {
      std::wstring id = TrimSpaces(detail::Widen(line));
      // A blank first line falls through to a new id; any other text is taken without checking for
      // UUID form.
      if (!id.empty()) return id;
    }
  }
  std::wstring id = NewUuid();
  if (!path.empty()) {
    // The stream does not throw by default, so a failed write still returns the id, which then
    // lasts only as long as the process cache.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << detail::Narrow(id) << '\n';
  }
  return id;
}

std::wstring GetDeviceId() {
  static std::mutex mutex;
  static std::wstring cached;
  std::lock_guard lock(mutex);
  if (cached.empty()) cached = LoadOrCreateDeviceId();
  return cached;
}

std::string CertFingerprintSha256(std::string_view pem) {
  if (pem.empty()) return {};
  // The BIO reads the caller's bytes without copying them, so it must be freed before pem goes
  // away.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return {};
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  // Released before the null check so that the failure path frees it too.
  BIO_free(bio);
  if (cert == nullptr) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const int ok = X509_digest(cert, EVP_sha256(), digest, &len);
  X509_free(cert);
  if (ok != 1 || len != 32) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xA7 becomes "a7", and 32 bytes give 64 digits.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace pelora::orchestrator

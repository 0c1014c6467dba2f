/*
 * Turns data plus a description into one self-contained blob and back. Both directions first get
 * the key from user_key, which makes the key file on first use, so a blob stops opening once that
 * file is lost or replaced. Sealing packs the description and data into one payload and encrypts
 * it straight into the output buffer; opening checks the tag before it reads the payload's fields.
 * Callers' outputs are assigned only after the cipher steps have succeeded.
 */
#include "platform/protect.h"

#include <cstring>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/random.h"
#include "platform/strings.h"

namespace pelora::platform {

namespace {

// Blob layout: magic "PPD1" | nonce (12) | sealed payload | tag (16).
// Payload: description length (4, big-endian) | description (UTF-8) | data.
constexpr char kMagic[4] = {'P', 'P', 'D', '1'};
constexpr size_t kNonce = 12, kTag = 16, kKey = 32;

// Serialises user_key within the process, because its temporary file name differs only by process
// id and two threads would share it.
std::mutex g_key_mu;

// Reads the per-user key, creating it once. Two processes racing to create
// it agree: the key is published with link(), which never replaces a file.
bool user_key(uint8_t key[kKey]) {
  std::lock_guard lk(g_key_mu);
  const auto path = PerUserDataFolder() / ".protect-key";
  // The first pass may create the key and the second reads it back, so the key returned is the one
  // on disk, even when another process won the race. An existing file of another length is not
  // replaced: link fails on both passes and the result is false.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto bytes = ReadFileBytes(path); bytes && bytes->size() == kKey) {
      std::memcpy(key, bytes->data(), kKey);
      return true;
    }
    std::vector<uint8_t> fresh(kKey);
    if (!TryFillRandom(fresh.data(), kKey)) return false;
    auto tmp = path;
    tmp += ".new" + std::to_string(::getpid());
    if (!TryWriteFileAtomic(tmp, std::string_view(reinterpret_cast<const char*>(fresh.data()), kKey), 0600))
      return false;
    ::link(tmp.c_str(), path.c_str());  // fails harmlessly when another key won
    ::unlink(tmp.c_str());
  }
  return false;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

bool CryptProtectData(const std::vector<uint8_t>& data, std::wstring_view description, std::vector<uint8_t>& blob) {
  uint8_t key[kKey];
  if (!user_key(key)) return false;
  std::string desc = to_utf8(description);
  std::vector<uint8_t> payload;
  uint32_t n = static_cast<uint32_t>(desc.size());
  for (int shift : {24, 16, 8, 0}) payload.push_back(static_cast<uint8_t>(n >> shift));
  payload.insert(payload.end(), desc.begin(), desc.end());
  payload.insert(payload.end(), data.begin(), data.end());

  // For a 3-byte description and 5 bytes of data the payload is 4 + 3 + 5 = 12 bytes and the blob
  // 4 + 12 + 12 + 16 = 44.
  std::vector<uint8_t> out(sizeof kMagic + kNonce + payload.size() + kTag);
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  uint8_t* nonce = out.data() + sizeof kMagic;
  // GCM must not reuse a nonce under one key, so each blob draws a new one.
  if (!TryFillRandom(nonce, kNonce)) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  uint8_t* sealed = nonce + kNonce;
  // The update with a null output feeds the magic in as authenticated but unencrypted data;
  // opening must do the same or the tag will not match. GCM adds no padding, so the tag goes right
  // after payload.size() bytes.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(kMagic), sizeof kMagic) != 1 ||
      EVP_EncryptUpdate(ctx.get(), sealed, &len, payload.data(), static_cast<int>(payload.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), sealed + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, sealed + payload.size()) != 1)
    return false;
  OPENSSL_cleanse(key, kKey);
  blob = std::move(out);
  return true;
}

bool CryptUnprotectData(const std::vector<uint8_t>& blob, std::vector<uint8_t>& data, std::wstring* description) {
  // The smallest blob has an empty description and no data: 4 + 12 + 4 + 16 = 36 bytes. This check
  // also keeps the sealed_len subtraction from wrapping.
  if (blob.size() < sizeof kMagic + kNonce + 4 + kTag || std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0)
    return false;
  uint8_t key[kKey];
  if (!user_key(key)) return false;
  const uint8_t* nonce = blob.data() + sizeof kMagic;
  const uint8_t* sealed = nonce + kNonce;
  const size_t sealed_len = blob.size() - sizeof kMagic - kNonce - kTag;
  std::vector<uint8_t> payload(sealed_len);
  std::vector<uint8_t> tag(blob.end() - kTag, blob.end());
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The expected tag has to be set before the final call, which does the comparison. Until that
  // succeeds, the decrypted payload is unverified and must not be used.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(kMagic), sizeof kMagic) == 1 &&
            EVP_DecryptUpdate(ctx.get(), payload.data(), &len, sealed, static_cast<int>(sealed_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), payload.data() + len, &len) == 1;
  OPENSSL_cleanse(key, kKey);
  if (!ok || payload.size() < 4) return false;
  uint32_t n = (uint32_t(payload[0]) << 24) | (uint32_t(payload[1]) << 16) | (uint32_t(payload[2]) << 8) | payload[3];
  // Compared by subtraction, which cannot wrap after the size check above, whereas 4 + n could
  // overflow 32 bits.
  if (n > payload.size() - 4) return false;
  if (description) *description = to_wide(std::string(payload.begin() + 4, payload.begin() + 4 + n));
  data.assign(payload.begin() + 4 + n, payload.end());
  return true;
}

}  // namespace pelora::platform

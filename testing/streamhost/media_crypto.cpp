/*
 * Encrypts one buffer per call in a fresh OpenSSL context, which its unique_ptr frees on every
 * return path. Nothing is kept between calls, so the caller must supply a new nonce or IV for each
 * packet.
 */
#include "testing/streamhost/media_crypto.h"

#include <memory>

#include <openssl/evp.h>

namespace pelora::testing::streamhost {

namespace {
struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
}  // namespace

std::vector<uint8_t> gcmSealWithTag(const std::vector<uint8_t>& plaintext, const std::vector<uint8_t>& key,
                                    const std::vector<uint8_t>& nonce) {
  // Twelve bytes is OpenSSL's default GCM nonce length, so no control call is needed to set it.
  if (key.size() != 16 || nonce.size() != 12) return {};
  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) != 1) return {};
  // GCM does not pad: 100 bytes of plaintext give 116 of output, with the tag at offset 100.
  std::vector<uint8_t> out(plaintext.size() + 16);
  int n = 0, fin = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return {};
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &fin) != 1) return {};
  // The tag exists only after the final step, so this must come last.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()) != 1) return {};
  return out;
}

std::vector<uint8_t> cbcEncrypt(const uint8_t* data, size_t size, const std::vector<uint8_t>& key,
                                const std::vector<uint8_t>& iv) {
  if (key.size() != 16 || iv.size() != 16) return {};
  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1) return {};
  // Padding adds 1 to 16 bytes, so this is an upper bound. For 20 bytes the buffer holds 36, and
  // the resize below trims it to the 32 written.
  std::vector<uint8_t> out(size + 16);
  int n = 0, fin = 0;
  if (size && EVP_EncryptUpdate(ctx.get(), out.data(), &n, data, static_cast<int>(size)) != 1) return {};
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &fin) != 1) return {};
  out.resize(static_cast<size_t>(n) + static_cast<size_t>(fin));
  return out;
}

}  // namespace pelora::testing::streamhost

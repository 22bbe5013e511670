/*
 * Encrypts and decrypts whole texts in memory with AES-256-GCM under a key derived from a
 * passphrase. Encrypt draws a nonce and hands over to encrypt_with_nonce, which writes nonce,
 * ciphertext and tag into one string; Decrypt cuts that string apart again. Both directions get
 * their cipher context from gcm_context, so key derivation and nonce length cannot differ between
 * them.
 */
#include "crypt/crypt.hpp"

#include "lib/files.hpp"
#include "lib/random.hpp"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace crypto {

namespace {

// Owns one OpenSSL cipher context.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

unsigned char* bytes(std::string& text) {
  return reinterpret_cast<unsigned char*>(text.data());
}

// A context for AES-256-GCM with a 12-byte nonce, keyed from `passphrase`; null on failure.
CipherCtx gcm_context(const std::string& passphrase, std::string_view nonce, int encrypt) {
  const std::string key = createHash(passphrase);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // OpenSSL gets the key and nonce as bare pointers, so their sizes are checked here first. The
  // cipher is chosen before the nonce length can be set, and the key and nonce go in last, once
  // that length is known.
  if (!ctx || key.size() != 32 || nonce.size() != k_nonce_size ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(k_nonce_size),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce), encrypt) != 1) {
    return nullptr;
  }
  return ctx;
}

}  // namespace

std::string createHash(const std::string& passphrase) {
  return lib::md5_hex(passphrase);
}

std::string Decrypt(std::string_view data, const std::string& passphrase) {
  // The shortest input accepted is 28 bytes, a nonce and a tag around no ciphertext. The first
  // test also keeps the subtractions from wrapping, and the second keeps the ciphertext length
  // within an int.
  if (data.size() < k_nonce_size + k_tag_size || data.size() - k_nonce_size > INT_MAX) {
    return {};
  }
  const std::string_view nonce = data.substr(0, k_nonce_size);
  const std::string_view ciphertext =
      data.substr(k_nonce_size, data.size() - k_nonce_size - k_tag_size);
  std::string tag(data.substr(data.size() - k_tag_size));
  CipherCtx ctx = gcm_context(passphrase, nonce, 0);
  if (!ctx) {
    return {};
  }
  std::string plaintext(ciphertext.size() + 16, '\0');
  int length = 0;
  int final_length = 0;
  // The tag has to be set before the final call, which compares it with the one computed. Bytes
  // already written to `plaintext` are dropped if that fails, so unauthenticated text is not
  // returned.
  if (EVP_DecryptUpdate(ctx.get(), bytes(plaintext), &length, bytes(ciphertext),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(k_tag_size),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes(plaintext) + length, &final_length) != 1) {
    return {};
  }
  plaintext.resize(static_cast<std::size_t>(length + final_length));
  return plaintext;
}

lib::Result<std::string> Encrypt(std::string_view plaintext, const std::string& passphrase) {
  // GCM loses its protection when a nonce repeats under the same key, so each call draws a new
  // one.
  auto nonce = lib::random_bytes(k_nonce_size);
  if (!nonce) {
    return nonce.error();
  }
  return encrypt_with_nonce(plaintext, passphrase, *nonce);
}

lib::Result<std::string> encrypt_with_nonce(std::string_view plaintext,
                                            const std::string& passphrase, std::string_view nonce) {
  if (plaintext.size() > INT_MAX - 32) {
    return lib::Error("encrypt: plaintext too large");
  }
  CipherCtx ctx = gcm_context(passphrase, nonce, 1);
  if (!ctx) {
    return lib::Error("encrypt: cannot set up AES-256-GCM");
  }
  std::string out(nonce);
  // Sized with 16 spare bytes and cut to fit at the end: 100 bytes of plaintext reserve 144, and
  // 128 remain.
  out.resize(k_nonce_size + plaintext.size() + 16 + k_tag_size);
  int length = 0;
  int final_length = 0;
  unsigned char* body = bytes(out) + k_nonce_size;
  if (EVP_EncryptUpdate(ctx.get(), body, &length, bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + length, &final_length) != 1) {
    return lib::Error("encrypt: AES-256-GCM failed");
  }
  const std::size_t ciphertext_size = static_cast<std::size_t>(length + final_length);
  // The tag exists only after the final call; it goes right behind the ciphertext, where Decrypt
  // takes the last 16 bytes.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(k_tag_size),
                          body + ciphertext_size) != 1) {
    return lib::Error("encrypt: cannot read the authentication tag");
  }
  out.resize(k_nonce_size + ciphertext_size + k_tag_size);
  return out;
}

}  // namespace crypto

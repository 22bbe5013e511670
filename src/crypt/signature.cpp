/*
 * Signs and checks messages with Ed25519 keys held as PEM text, makes new key pairs, and converts
 * bytes to and from base64. Signing, verifying and the key check all load their key through
 * read_ed25519_key, so they accept the same PEM forms and refuse other key types alike. The
 * OpenSSL objects are held in unique_ptrs, which free them on the early error returns as well. The
 * base64 functions stand apart from the keys and work on any bytes.
 */
#include "crypt/signature.hpp"

#include "lib/exec.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <climits>
#include <memory>
#include <optional>

namespace crypto {

namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

enum class KeyKind { public_key, private_key };

// The Ed25519 key of the PEM text `pem`; any other kind of key is refused.
lib::Result<Pkey> read_ed25519_key(std::string_view pem, KeyKind kind) {
  // BIO_new_mem_buf takes an int length and reads a negative one as "up to the terminating zero",
  // so a larger size must not reach the cast.
  if (pem.size() > INT_MAX) {
    return lib::Error("key too large");
  }
  // The BIO reads the caller's bytes in place without a copy; `pem` has to stay valid until the
  // key is parsed.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    return lib::Error("cannot read the key");
  }
  Pkey key(kind == KeyKind::public_key
               ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)
               : PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    return lib::Error(kind == KeyKind::public_key ? "not a PEM public key"
                                                  : "not a PEM private key");
  }
  // The PEM readers load other key types too, such as RSA, so the type is tested after parsing.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return lib::Error("not an Ed25519 key");
  }
  return key;
}

}  // namespace

lib::Status verify_ed25519(std::string_view message, std::string_view signature,
                           std::string_view public_key_pem) {
  auto key = read_ed25519_key(public_key_pem, KeyKind::public_key);
  if (!key) {
    return key.error();
  }
  if (signature.size() != k_signature_size) {
    return lib::Error("signature of " + std::to_string(signature.size()) + " bytes, not " +
                      std::to_string(k_signature_size));
  }
  // Ed25519 hashes the message itself: no digest is given, and the whole message goes in one call.
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1) {
    return lib::Error("cannot set up the signature check");
  }
  // The result is 1 for a match, 0 for a mismatch and possibly negative for other errors;
  // comparing with 1 refuses both of the latter.
  if (EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message),
                       message.size()) != 1) {
    return lib::Error("signature does not match");
  }
  return lib::Status::ok();
}

lib::Status check_ed25519_public_key(std::string_view public_key_pem) {
  // Uses the same reader as verify_ed25519, so a key that passes here also passes that function's
  // key step.
  auto key = read_ed25519_key(public_key_pem, KeyKind::public_key);
  if (!key) {
    return key.error();
  }
  return lib::Status::ok();
}

lib::Result<std::string> sign_ed25519(std::string_view message, std::string_view private_key_pem) {
  auto key = read_ed25519_key(private_key_pem, KeyKind::private_key);
  if (!key) {
    return key.error();
  }
  MdCtx ctx(EVP_MD_CTX_new());
  std::string signature(k_signature_size, '\0');
  // Goes in as the room available and comes back as the bytes written.
  std::size_t length = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     bytes(message), message.size()) != 1) {
    return lib::Error("cannot sign");
  }
  signature.resize(length);
  return signature;
}

lib::Result<KeyPair> generate_ed25519() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) {
    return lib::Error("cannot make an Ed25519 key");
  }
  // Writes one half of the pair as PEM into a memory BIO. A BIO that could not be made counts as 0
  // written, so one test covers both failures.
  auto pem = [&key](bool is_private) -> std::optional<std::string> {
    Bio bio(BIO_new(BIO_s_mem()));
    const int written = !bio         ? 0
                        : is_private ? PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr,
                                                                nullptr, 0, nullptr, nullptr)
                                     : PEM_write_bio_PUBKEY(bio.get(), key.get());
    if (written != 1) {
      return std::nullopt;
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // `data` points into the BIO's own memory, which is freed when the lambda returns, so the text
    // is copied out.
    return std::string(data, static_cast<std::size_t>(size));
  };
  auto private_pem = pem(true);
  auto public_pem = pem(false);
  if (!private_pem || !public_pem) {
    return lib::Error("cannot write the Ed25519 key");
  }
  return KeyPair{std::move(*private_pem), std::move(*public_pem)};
}

std::string base64_encode(std::string_view data) {
  // Four characters for every three bytes begun, and one more for the terminating zero that
  // EVP_EncodeBlock adds: a 64-byte signature needs 4 * 22 + 1 = 89, and the resize below leaves
  // 88.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(data),
                                     static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

lib::Result<std::string> base64_decode(std::string_view text) {
  // Trimming comes before the length test, since a line end after the text would otherwise spoil
  // the multiple of four.
  const std::string trimmed = lib::trim(text);
  const lib::Error invalid("not base64 text");
  if (trimmed.size() % 4 != 0 || trimmed.size() > INT_MAX) {
    return invalid;
  }
  // A line feed inside the text is refused here, so base64 wrapped over several lines does not
  // decode.
  for (const char c : trimmed) {
    const bool valid = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '+' || c == '/' || c == '=';
    if (!valid) {
      return invalid;
    }
  }
  std::size_t padding = 0;
  // Counts at most two "=" from the end. For "====" it stops at 2, and the test below then finds
  // an "=" at position 0, before the padding, and refuses the text.
  while (padding < trimmed.size() && padding < 2 && trimmed[trimmed.size() - 1 - padding] == '=') {
    ++padding;
  }
  // "=" only as the last one or two characters.
  if (trimmed.find('=') < trimmed.size() - padding) {
    return invalid;
  }
  std::string out(trimmed.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(trimmed),
                                     static_cast<int>(trimmed.size()));
  if (length < 0) {
    return invalid;
  }
  // EVP_DecodeBlock returns three bytes for every four characters and counts padding as zero
  // bytes: "QQ==" gives 3, and taking off 2 leaves the single byte "A".
  out.resize(static_cast<std::size_t>(length) - padding);
  return out;
}

}  // namespace crypto

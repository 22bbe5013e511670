#pragma once

#include "lib/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace crypto {

// Ed25519 signatures are this many bytes.
constexpr std::size_t k_signature_size = 64;

// Succeeds only when `signature` is a valid Ed25519 signature of exactly the bytes of `message`
// under the public key held in `public_key_pem` (a PEM "PUBLIC KEY" block); the error says which
// step failed.
lib::Status verify_ed25519(std::string_view message, std::string_view signature,
                           std::string_view public_key_pem);

// Succeeds when `public_key_pem` holds an Ed25519 public key (a PEM "PUBLIC KEY" block).
lib::Status check_ed25519_public_key(std::string_view public_key_pem);

// The Ed25519 signature of `message` under the private key held in `private_key_pem` (a PEM
// "PRIVATE KEY" block).
lib::Result<std::string> sign_ed25519(std::string_view message, std::string_view private_key_pem);

// A new Ed25519 key pair as PEM texts: the private key ("PRIVATE KEY", PKCS #8) and its public
// key ("PUBLIC KEY").
struct KeyPair {
  std::string private_pem;
  std::string public_pem;
};
lib::Result<KeyPair> generate_ed25519();

// `data` in standard base64 with padding, on one line.
std::string base64_encode(std::string_view data);

// The bytes of the standard base64 `text` (padding required, surrounding white space allowed);
// any other character is an error.
lib::Result<std::string> base64_decode(std::string_view text);

}  // namespace crypto

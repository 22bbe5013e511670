#pragma once

#include "lib/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

// The module's namespace is `crypto`: the C library already declares a global function crypt().
namespace crypto {

// Layout of an encrypted pattern database: a 12-byte nonce, then the ciphertext immediately
// followed by the 16-byte authentication tag; no header and no additional authenticated data.
constexpr std::size_t k_nonce_size = 12;
constexpr std::size_t k_tag_size = 16;

// The 32 lower-case hex digits of the MD5 of `passphrase`; their 32 ASCII bytes are the key.
std::string createHash(const std::string& passphrase);

// The plaintext of `data` (nonce, ciphertext, tag) under `passphrase`, or an empty text on any
// failure: key set-up, data too short, or authentication failure.
std::string Decrypt(std::string_view data, const std::string& passphrase);

// `plaintext` encrypted under `passphrase` with a fresh random nonce, in the layout Decrypt reads.
lib::Result<std::string> Encrypt(std::string_view plaintext, const std::string& passphrase);

// The same with the given 12-byte `nonce`; for tests that need a fixed output.
lib::Result<std::string> encrypt_with_nonce(std::string_view plaintext,
                                            const std::string& passphrase, std::string_view nonce);

}  // namespace crypto

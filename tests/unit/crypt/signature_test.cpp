#include "crypt/signature.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// RFC 8032, section 7.1, test 1: the empty message.
constexpr const char* k_rfc_public_key =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
    "-----END PUBLIC KEY-----\n";
constexpr const char* k_rfc_signature =
    "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw==";

// A key pair for these tests, and a second public key that does not belong to it.
constexpr const char* k_private_key =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEILNOUkYNO/Y89M7zMYvOGveziANEjS30y3nAMQtJvd8R\n"
    "-----END PRIVATE KEY-----\n";
constexpr const char* k_public_key =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAQVf16OuDUpwRqvspJz0EJOLge+E0hjxmwd5VP7y76PE=\n"
    "-----END PUBLIC KEY-----\n";
constexpr const char* k_other_public_key =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAHg6fny/owPOjOb009ozCABnRW5/UEdsMxKgdi06eavE=\n"
    "-----END PUBLIC KEY-----\n";

}  // namespace

TEST(Ed25519, verifies_the_published_test_vector) {
  auto signature = crypto::base64_decode(k_rfc_signature);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(crypto::verify_ed25519("", *signature, k_rfc_public_key));
  EXPECT_FALSE(crypto::verify_ed25519("x", *signature, k_rfc_public_key));
}

TEST(Ed25519, a_signature_holds_only_for_the_exact_bytes_and_the_matching_key) {
  const std::string script = "#!/bin/bash\necho updated\n";
  auto signature = crypto::sign_ed25519(script, k_private_key);
  ASSERT_TRUE(signature) << signature.error().message();
  ASSERT_EQ(signature->size(), crypto::k_signature_size);
  EXPECT_TRUE(crypto::verify_ed25519(script, *signature, k_public_key));

  EXPECT_FALSE(crypto::verify_ed25519(script + "rm -rf /\n", *signature, k_public_key));
  EXPECT_FALSE(crypto::verify_ed25519(script.substr(0, 12), *signature, k_public_key));
  EXPECT_FALSE(crypto::verify_ed25519(script, *signature, k_other_public_key));
  std::string flipped = *signature;
  flipped[5] = static_cast<char>(flipped[5] ^ 1);
  EXPECT_FALSE(crypto::verify_ed25519(script, flipped, k_public_key));
  EXPECT_FALSE(crypto::verify_ed25519(script, signature->substr(0, 63), k_public_key));
  EXPECT_FALSE(crypto::verify_ed25519(script, "", k_public_key));
}

TEST(Ed25519, refuses_keys_that_are_not_ed25519_public_keys) {
  auto signature = crypto::sign_ed25519("x", k_private_key);
  ASSERT_TRUE(signature);
  for (const char* key : {"", "not a key", k_private_key}) {
    auto verified = crypto::verify_ed25519("x", *signature, key);
    EXPECT_FALSE(verified) << key;
  }
  EXPECT_FALSE(crypto::sign_ed25519("x", k_public_key));
}

TEST(Base64, round_trips_and_refuses_malformed_text) {
  const std::vector<std::string> samples = {"",    "a",    "ab",
                                            "abc", "abcd", std::string("\0\xff\x10", 3)};
  for (const std::string& data : samples) {
    auto decoded = crypto::base64_decode(crypto::base64_encode(data) + "\n");
    ASSERT_TRUE(decoded) << data;
    EXPECT_EQ(*decoded, data);
  }
  EXPECT_EQ(crypto::base64_encode("ab"), "YWI=");
  for (const char* bad : {"YWI", "YW=I", "Y WI=", "YWI*", "=YWI", "YQ==YQ=="}) {
    EXPECT_FALSE(crypto::base64_decode(bad)) << bad;
  }
}

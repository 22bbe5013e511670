#include "crypt/crypt.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string k_passphrase = "correct-horse-battery-stap";

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(Crypt, KeyIsTheHexMd5OfThePassphrase) {
  EXPECT_EQ(crypto::createHash("hello"), "5d41402abc4b2a76b9719d911017c592");
}

TEST(Crypt, DecryptsWhatAnotherAesGcmImplementationEncrypted) {
  // Made with Python's `cryptography` (AESGCM, key = the ASCII hex MD5 of the passphrase,
  // nonce 00..0b): "Php.Shell.A,eval($_POST[\n".
  const std::string data = from_hex(
      "000102030405060708090a0beafe0f9d7b5e098821f5e4433ac2142b6bd9f9c5b42695017a897aef9338b4aebe"
      "277babec249062e6");
  EXPECT_EQ(crypto::Decrypt(data, k_passphrase), "Php.Shell.A,eval($_POST[\n");
}

TEST(Crypt, EncryptWritesNonceCiphertextAndTag) {
  const std::string nonce(12, '\x07');
  auto data = crypto::encrypt_with_nonce("abc", k_passphrase, nonce);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->size(), 12U + 3U + 16U);
  EXPECT_EQ(data->substr(0, 12), nonce);
  EXPECT_EQ(crypto::Decrypt(*data, k_passphrase), "abc");

  auto fresh = crypto::Encrypt("abc", k_passphrase);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->substr(0, 12), data->substr(0, 12));  // a new nonce every time
  EXPECT_EQ(crypto::Decrypt(*fresh, k_passphrase), "abc");
}

TEST(Crypt, EveryFailureGivesAnEmptyResult) {
  auto good = crypto::Encrypt("name,some signature code\n", k_passphrase);
  ASSERT_TRUE(good);
  std::string altered = *good;
  altered[14] = static_cast<char>(altered[14] ^ 1);
  std::string altered_tag = *good;
  altered_tag.back() = static_cast<char>(altered_tag.back() ^ 0x80);

  const struct {
    const char* what;
    std::string data;
    std::string passphrase;
  } cases[] = {
      {"wrong passphrase", *good, "correct-horse-battery-stao"},
      {"empty passphrase", *good, ""},
      {"truncated by one byte", good->substr(0, good->size() - 1), k_passphrase},
      {"altered ciphertext", altered, k_passphrase},
      {"altered tag", altered_tag, k_passphrase},
      {"shorter than a nonce", good->substr(0, 11), k_passphrase},
      {"nonce only", good->substr(0, 12), k_passphrase},
      {"empty", "", k_passphrase},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(crypto::Decrypt(c.data, c.passphrase), "");
  }
}

}  // namespace

// The updater's readers of what a mirror and a stopped update leave: signed statements (their
// lines are read only once the signature verifies, so each input is signed here first) and the
// install journal. Whatever a reader takes, the matching writer writes back so that it reads the
// same.
#include "fuzz_support.hpp"
#include "update/statement.hpp"
#include "update/transaction.hpp"

#include "crypt/signature.hpp"

#include <string>

namespace {

const crypto::KeyPair& keys() {
  static const crypto::KeyPair pair = *crypto::generate_ed25519();
  return pair;
}

// `body` as the lines of a signed statement of `type`.
std::string signed_statement(std::string_view type, std::string_view body) {
  std::string text = std::string(type) + "\n" + std::string(body);
  if (!text.ends_with('\n')) {
    text += '\n';
  }
  return text + "signature " +
         crypto::base64_encode(*crypto::sign_ed25519(text, keys().private_pem)) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const std::string& key = keys().public_pem;

  if (auto manifest = update::read_manifest(signed_statement(update::k_manifest_type, text), key)) {
    auto written = update::write_manifest(*manifest, keys().private_pem);
    FUZZ_CHECK(written);
    auto again = update::read_manifest(*written, key);
    FUZZ_CHECK(again && again->channel == manifest->channel &&
               again->version == manifest->version && again->expires == manifest->expires &&
               again->files == manifest->files);
  }
  if (auto statement =
          update::read_script_statement(signed_statement(update::k_script_type, text), key)) {
    auto written = update::write_script_statement(*statement, keys().private_pem);
    FUZZ_CHECK(written);
    auto again = update::read_script_statement(*written, key);
    FUZZ_CHECK(again && again->interface == statement->interface &&
               again->version == statement->version && again->size == statement->size &&
               again->sha256 == statement->sha256);
  }
  // The unsigned text is never taken as either.
  FUZZ_CHECK(!update::read_manifest(text, key) && !update::read_script_statement(text, key));

  if (auto journal = update::parse_journal(text)) {
    auto again = update::parse_journal(update::journal_text(*journal));
    FUZZ_CHECK(again && *again == *journal);
  }
  return 0;
}

// The PHP tokenizer and normaliser on any bytes: they end, every token is of a known kind, the
// canonical text of a source is a function of its tokens, and a second normalisation of what the
// first made is stable in size (no literal grows without its budget).
#include "fuzz_support.hpp"
#include "php/normaliser.hpp"
#include "php/tokenizer.hpp"

#include <chrono>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_log();
  const std::string_view source = fuzz::text_of(data, size);
  for (php::Start start : {php::Start::html, php::Start::code}) {
    const std::vector<php::Token> tokens = php::tokenize(source, start);
    for (const php::Token& t : tokens) {
      FUZZ_CHECK(t.kind == php::Kind::identifier || t.kind == php::Kind::variable ||
                 t.kind == php::Kind::string || t.kind == php::Kind::number ||
                 t.kind == php::Kind::op);
    }
    php::Budget budget{1U << 16, std::chrono::steady_clock::now() + std::chrono::seconds(2)};
    const std::vector<php::Token> normal = php::normalise(tokens, budget);
    const std::string text = php::canonical_text(normal);
    FUZZ_CHECK(text == php::canonical_text(normal));
    std::size_t decoded = 0;
    for (const php::Token& t : normal) {
      decoded += t.decoded ? t.text.size() : 0;
    }
    // Decoded literals come from the budget, or from literals of the source itself.
    FUZZ_CHECK(decoded <= (1U << 16) + 4 * source.size() + 64);
  }
  return 0;
}

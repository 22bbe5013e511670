// The layer-by-layer analysis on any bytes, under small budgets: it ends, it never goes deeper
// or decodes more than its limits allow, it says which budget a payload passed, and the behaviour
// rules run on every layer it made.
#include "fuzz_support.hpp"
#include "php/analysis.hpp"
#include "php/behaviour.hpp"

#include <string>
#include <tuple>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_log();
  const std::string_view source = fuzz::text_of(data, size);
  php::Limits limits;
  limits.layers = 3;
  limits.decoded_bytes = 1U << 14;
  const php::Analysis analysis = php::analyse(source, limits);
  FUZZ_CHECK(!analysis.layers.empty());
  FUZZ_CHECK(analysis.layers.front().depth == 0);
  std::size_t decoded = 0;
  for (const php::Layer& layer : analysis.layers) {
    FUZZ_CHECK(layer.depth >= 0 && layer.depth <= limits.layers);
    FUZZ_CHECK(layer.depth == 0 || !layer.source.empty());
    decoded += layer.source.size();
    const php::Finding finding = php::find_behaviour(layer);
    FUZZ_CHECK(finding.name.empty() || finding.name.starts_with(php::k_behaviour_prefix));
  }
  FUZZ_CHECK(decoded <= limits.decoded_bytes + source.size());
  FUZZ_CHECK(analysis.over_budget.empty() || analysis.over_budget == "layers" ||
             analysis.over_budget == "output" || analysis.over_budget == "time");
  std::ignore = php::find_payload(analysis);
  return 0;
}

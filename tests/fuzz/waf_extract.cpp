// The extraction of ModSecurity's fields from error-log lines: a line taken is a hit of the rule
// tag, its fields are on one line, and the log's date converts to a fixed-width time or nothing.
#include "fuzz_support.hpp"
#include "waf/extract.hpp"

#include <string>
#include <tuple>

namespace {

const waf::Extractor& extractor() {
  static const waf::Extractor k_extractor("TVL_WAF");
  return k_extractor;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_log();
  const std::string_view line = fuzz::text_of(data, size);
  auto fields = extractor().extract(line);
  if (fields && fields->has_value()) {
    const waf::LogFields& f = **fields;
    FUZZ_CHECK(f.message.rfind("TVL_WAF:", 0) == 0);
    for (const std::string* value :
         {&f.date, &f.client, &f.message, &f.hostname, &f.uri, &f.rule_id}) {
      FUZZ_CHECK(value->size() <= line.size());
    }
    std::ignore = extractor().clean_message(f.message);
  }
  if (auto date = waf::convert_log_date(line)) {
    FUZZ_CHECK(date->size() == 19);  // YYYY-MM-DD HH:MM:SS
  }
  return 0;
}

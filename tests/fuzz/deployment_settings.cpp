// The deployment settings reader: every value it takes is trimmed and on one line, and the
// settings written back as KEY=value lines read back the same.
#include "fuzz_support.hpp"

#include "config/deployment.hpp"
#include "lib/exec.hpp"

#include <string>

namespace {

// A setting left out here escapes the round trip below, so a new one needs its own line; the
// passphrase goes in as plain text because it has to be read back.
std::string written(const config::Deployment& d) {
  return "DB_PASSPHRASE=" + d.db_passphrase.reveal() +
         "\nDOWNLOAD_BASE_URL=" + d.download_base_url + "\nREPORT_EMAIL=" + d.report_email +
         "\nIP_ECHO_HTTPS_URL=" + d.ip_echo_https_url + "\nIP_ECHO_HTTP_URL=" + d.ip_echo_http_url +
         "\nWAF_RULE_TAG=" + d.waf_rule_tag + "\nPASTE_SITE_DOMAIN=" + d.paste_site_domain +
         "\nUPDATE_ALLOW_UNSIGNED=" + (d.update_allow_unsigned ? "yes" : "no") +
         "\nUPDATE_MAX_TIME=" + std::to_string(d.update_max_time) +
         "\nUPDATE_LOW_SPEED_LIMIT=" + std::to_string(d.update_low_speed_limit) +
         "\nUPDATE_LOW_SPEED_TIME=" + std::to_string(d.update_low_speed_time) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const config::Deployment d = config::parse_deployment(fuzz::text_of(data, size));
  for (const std::string* value :
       {&d.db_passphrase.reveal(), &d.download_base_url, &d.report_email, &d.ip_echo_https_url,
        &d.ip_echo_http_url, &d.waf_rule_tag, &d.paste_site_domain}) {
    // A line break inside a value would end its KEY=value line early in written(), and the rest
    // would be read as a separate line.
    FUZZ_CHECK(value->find('\n') == std::string::npos);
    FUZZ_CHECK(lib::trim(*value) == *value);
  }
  for (const std::int64_t number :
       {d.update_max_time, d.update_low_speed_limit, d.update_low_speed_time}) {
    // Zero fails as well as a negative number, whatever the input held.
    FUZZ_CHECK(number > 0);
  }
  const std::string text = written(d);
  const config::Deployment again = config::parse_deployment(text, config::Deployment{});
  // Both sides come from written(), so the layout and order of the input's own lines do not
  // matter.
  FUZZ_CHECK(written(again) == text);
  return 0;
}

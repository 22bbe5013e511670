// The zone list and the IP list of the RBL checker, read from a file as the checker reads them:
// zones are trimmed and never comments, addresses are valid IPv4 addresses whose query names have
// four parts before the zone; dig's answer text classifies without error.
#include "fuzz_support.hpp"
#include "rblcheck/rblcheck.hpp"

#include "lib/exec.hpp"
#include "lib/files.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

// One file in a private directory, rewritten for every input and removed at exit.
const std::string& list_file() {
  static const std::string k_path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/torvelund-fuzz-rbl.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    static std::string s_dir = pattern;
    std::atexit([] {
      ::unlink((s_dir + "/list").c_str());
      ::rmdir(s_dir.c_str());
    });
    return pattern + "/list";
  }();
  return k_path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_log();
  const std::string_view text = fuzz::text_of(data, size);
  FUZZ_CHECK(lib::write_file(list_file(), text, 0600));

  for (const std::string& zone : rblcheck::loadDNSBL(list_file())) {
    FUZZ_CHECK(!zone.empty() && zone[0] != '#');
    FUZZ_CHECK(lib::trim(zone) == zone);
  }
  auto addresses = rblcheck::read_ip_list(list_file());
  FUZZ_CHECK(static_cast<bool>(addresses));
  for (const std::string& ip : *addresses) {
    FUZZ_CHECK(rblcheck::is_ipv4(ip));
    const std::string name = rblcheck::query_name(ip, "zone.test");
    FUZZ_CHECK(std::count(name.begin(), name.end(), '.') == 4 + 1);
  }

  lib::ExecResult answer;
  answer.output = std::string(text);
  const rblcheck::Answer verdict = rblcheck::classify(answer);
  FUZZ_CHECK(verdict.verdict != rblcheck::Verdict::failed || !verdict.why.empty());
  return 0;
}

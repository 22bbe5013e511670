#include "syscheck/syscheck.hpp"

#include "service/clamd.hpp"
#include "service/client.hpp"

#include "crypt/signature.hpp"
#include "lib/colour.hpp"
#include "lib/files.hpp"
#include "lib/search_path.hpp"
#include "scanner/clamav.hpp"

#include <fmt/format.h>

namespace syscheck {

namespace {

constexpr const char* k_yellow = "33";
constexpr const char* k_green = "32";
constexpr const char* k_missing = "97;41;1";

std::string row(const std::string& tool, const std::string& status, const std::string& path) {
  return fmt::format("{:>12}  {:<8}   {:<15}", tool, status, path);
}

}  // namespace

const std::vector<std::string>& required_tools() {
  static const std::vector<std::string> k_tools = {
      "bash", "find", "sigtool",     "wc", "uniq", "sort",   "cut",      "cat",
      "sed",  "grep", "inotifywait", "cp", "rm",   "md5sum", "clamscan", "sigtool"};
  return k_tools;
}

void CheckSystemRequirements(std::ostream& out, bool colours) {
  auto paint = [colours](const char* sgr, const std::string& text) {
    return colours ? lib::coloured(sgr, text) : text;
  };
  const std::string rule = paint(k_yellow, std::string(50, '-')) + "\n";
  out << rule << paint(k_yellow, row("Binary", "Status", "Binary Path")) << "\n" << rule;
  // Each tool is looked up in the search path by the program itself: the `which` programs of
  // the distributions differ in their options, and one of them prints its usage text on
  // standard output for an option it does not know, which would read as a found path.
  for (const auto& tool : required_tools()) {
    const std::string path = lib::find_in_path(tool);
    if (!path.empty()) {
      out << paint(k_green, row(tool, "Found", path)) << "\n";
    } else {
      out << paint(k_missing, row(tool, "NOT FOUND", " ")) << "\n";
    }
  }
  out << rule;
}

void CheckConfiguration(const config::Environment& env, const config::ConfigStore& config,
                        std::ostream& out, bool colours) {
  const std::string problem = config.problem();
  const std::string text =
      problem.empty() ? "Configuration: " + env.layout.config_file + " reads without an error"
                      : "Configuration: " + problem;
  out << (colours ? lib::coloured(problem.empty() ? k_green : k_missing, text) : text) << "\n";
}

void CheckSignatures(const config::Environment& env, std::ostream& out, bool colours) {
  const std::string& dir = env.layout.signature_dir;
  const lib::Status loaded = scanner::clamav::check_signatures(env.clamscan, dir);
  const std::string text = loaded ? "Signatures: ClamAV loads " + dir
                                  : "Signatures: ClamAV CANNOT LOAD " + dir + ": " +
                                        loaded.error().message() +
                                        "; scans run without ClamAV until it is mended";
  out << (colours ? lib::coloured(loaded ? k_green : k_missing, text) : text) << "\n";
}

void CheckYaraRules(const config::Environment& env, const yara::RuleSet* rules, std::ostream& out,
                    bool colours) {
  auto line = [&](const char* sgr, const std::string& text) {
    out << (colours ? lib::coloured(sgr, text) : text) << "\n";
  };
  const std::string& dir = env.layout.yara_dir;
  if (rules == nullptr || (rules->empty() && rules->problems().empty())) {
    const std::string why = rules != nullptr ? rules->unavailable() : std::string();
    line(
        why.empty() ? k_green : k_yellow,
        "YARA rules: none loaded" + (why.empty() ? " (no rule files in " + dir + ")" : ": " + why));
    return;
  }
  if (!rules->empty()) {
    std::string files;
    for (const auto& file : rules->files()) {
      files += (files.empty() ? "" : ", ") + file;
    }
    line(k_green, "YARA rules: " + std::to_string(rules->rule_names().size()) + " rules from " +
                      dir + ": " + files);
  }
  for (const auto& problem : rules->problems()) {
    line(k_missing, "YARA rules: CANNOT LOAD " + dir + "/" + problem.file + ": " + problem.message);
  }
}

void CheckUpdateTrust(const config::Environment& env, std::ostream& out, bool colours) {
  const config::Deployment& d = env.deployment;
  const std::string& key_file = env.layout.update_signing_key;
  auto line = [&](const char* sgr, const std::string& text) {
    out << (colours ? lib::coloured(sgr, text) : text) << "\n";
  };
  if (d.download_base_url.empty()) {
    line(k_yellow,
         "Download mirror: not set (DOWNLOAD_BASE_URL in " + env.layout.deployment_file + ")");
  } else {
    line(k_green, "Download mirror: " + d.download_base_url);
  }
  const std::string readme = "see \"Running a download mirror\" in the README";
  if (lib::path_exists(key_file)) {
    auto key = lib::read_file(key_file);
    lib::Status usable = key ? crypto::check_ed25519_public_key(*key) : lib::Status(key.error());
    if (usable) {
      line(k_green, "Update signing key: " + key_file + " (Ed25519): updates must be signed");
    } else {
      line(k_missing, "Update signing key: " + key_file + " unusable (" + usable.error().message() +
                          "): updates fail; " + readme);
    }
    return;
  }
  if (d.update_allow_unsigned && d.download_base_url.starts_with("https://")) {
    line(k_yellow, "Update signing key: none at " + key_file +
                       ": signature updates unsigned over https (UPDATE_ALLOW_UNSIGNED=yes), "
                       "interface updates refused; " +
                       readme);
  } else {
    line(k_missing, "Update signing key: none at " + key_file + ": updates are refused; " + readme);
  }
}

void CheckResidentEngines(const config::Environment& env, std::ostream& out, bool colours) {
  auto line = [&](const char* sgr, const std::string& text) {
    out << (colours ? lib::coloured(sgr, text) : text) << "\n";
  };
  const std::string& socket = env.layout.scan_service_socket;
  if (!env.deployment.scan_service) {
    line(k_yellow, "Scan service: not used (SCAN_SERVICE=no); every scan runs in its own process");
  } else if (auto pong = service::ping(socket, std::chrono::seconds(5))) {
    line(k_green, "Scan service: answers on " + socket + " (" + *pong + " requests at once)");
  } else {
    line(k_yellow, "Scan service: not answering on " + socket + " (" + pong.error().message() +
                       "); every scan runs in its own process");
  }
  const std::string& clamd = env.layout.clamd_socket;
  if (lib::Status answered = service::clamd::ping(clamd); answered) {
    line(k_green, "ClamAV daemon: answers on " + clamd);
  } else {
    line(k_yellow, "ClamAV daemon: not answering on " + clamd + " (" + answered.error().message() +
                       "); the scan service gives no verdict");
  }
}

}  // namespace syscheck

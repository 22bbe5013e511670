#include "syscheck/syscheck.hpp"

#include "service/clamd.hpp"
#include "service/client.hpp"

#include "crypt/signature.hpp"
#include "lib/colour.hpp"
#include "lib/files.hpp"
#include "lib/json_text.hpp"
#include "lib/search_path.hpp"
#include "scanner/clamav.hpp"
#include "scanner/scan_output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

namespace syscheck {

namespace {

// SGR parameters for lib::coloured; 97;41;1 is bright white on a red background, in bold.
constexpr const char* k_yellow = "33";
constexpr const char* k_green = "32";
constexpr const char* k_missing = "97;41;1";

// Where a check's lines go: `sgr` says how it went (green, yellow or the missing colours).
using Emit = std::function<void(const char* sgr, const std::string& text)>;

Emit printer(std::ostream& out, bool colours) {
  return [&out, colours](const char* sgr, const std::string& text) {
    out << (colours ? lib::coloured(sgr, text) : text) << "\n";
  };
}

// Pads with spaces but never cuts: "wc" gets ten spaces before it, while a path over 15 characters
// simply makes its row longer.
std::string row(const std::string& tool, const std::string& status, const std::string& path) {
  return fmt::format("{:>12}  {:<8}   {:<15}", tool, status, path);
}

}  // namespace

const std::vector<std::string>& required_tools() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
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
  // Padding happens inside row, before paint adds its escape sequences, which would otherwise
  // count towards the column widths.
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

namespace {

void check_configuration(const config::Environment& env, const config::ConfigStore& config,
                         const Emit& line) {
  const std::string problem = config.problem();
  line(problem.empty() ? k_green : k_missing,
       problem.empty() ? "Configuration: " + env.layout.config_file + " reads without an error"
                       : "Configuration: " + problem);
}

void check_signatures(const config::Environment& env, const Emit& line) {
  const std::string& dir = env.layout.signature_dir;
  const lib::Status loaded = scanner::clamav::check_signatures(env.clamscan, dir);
  line(loaded ? k_green : k_missing, loaded ? "Signatures: ClamAV loads " + dir
                                            : "Signatures: ClamAV CANNOT LOAD " + dir + ": " +
                                                  loaded.error().message() +
                                                  "; scans run without ClamAV until it is mended");
}

void check_yara_rules(const config::Environment& env, const yara::RuleSet* rules,
                      const Emit& line) {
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

void check_update_trust(const config::Environment& env, const Emit& line) {
  const config::Deployment& d = env.deployment;
  const std::string& key_file = env.layout.update_signing_key;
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

void check_resident_engines(const config::Environment& env, const Emit& line) {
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

}  // namespace

void CheckResidentEngines(const config::Environment& env, std::ostream& out, bool colours) {
  check_resident_engines(env, printer(out, colours));
}

void CheckConfiguration(const config::Environment& env, const config::ConfigStore& config,
                        std::ostream& out, bool colours) {
  check_configuration(env, config, printer(out, colours));
}

void CheckSignatures(const config::Environment& env, std::ostream& out, bool colours) {
  check_signatures(env, printer(out, colours));
}

void CheckYaraRules(const config::Environment& env, const yara::RuleSet* rules, std::ostream& out,
                    bool colours) {
  check_yara_rules(env, rules, printer(out, colours));
}

void CheckUpdateTrust(const config::Environment& env, std::ostream& out, bool colours) {
  check_update_trust(env, printer(out, colours));
}

std::string SyscheckJson(const config::Environment& env, const config::ConfigStore& config,
                         const yara::RuleSet* rules) {
  std::vector<std::string> tools;
  std::vector<std::string> seen;
  bool all_found = true;
  for (const auto& tool : required_tools()) {
    if (std::find(seen.begin(), seen.end(), tool) != seen.end()) {
      continue;
    }
    seen.push_back(tool);
    const std::string path = lib::find_in_path(tool);
    all_found = all_found && !path.empty();
    lib::json::ObjectWriter entry(lib::json::ObjectWriter::Style::compact);
    entry.add("name", tool).add("found", !path.empty());
    if (path.empty()) {
      entry.add_null("path");
    } else {
      entry.add("path", path);
    }
    tools.push_back(entry.finish());
  }
  std::vector<std::string> checks;
  bool none_failed = true;
  auto collect = [&](const char* name) {
    return [&checks, &none_failed, name](const char* sgr, const std::string& text) {
      const std::string_view colour = sgr;
      const char* status = colour == k_green ? "ok" : colour == k_yellow ? "warning" : "failed";
      none_failed = none_failed && colour != k_missing;
      lib::json::ObjectWriter entry(lib::json::ObjectWriter::Style::compact);
      entry.add("check", name).add("status", status).add("message", text);
      checks.push_back(entry.finish());
    };
  };
  check_configuration(env, config, collect("configuration"));
  check_signatures(env, collect("signatures"));
  check_yara_rules(env, rules, collect("yara"));
  check_resident_engines(env, collect("resident_engines"));
  check_update_trust(env, collect("update_trust"));
  lib::json::ObjectWriter document = scanner::json_object("syscheck");
  document.add("ok", all_found && none_failed)
      .add_json("tools", lib::json::array(tools))
      .add_json("checks", lib::json::array(checks));
  return document.finish();
}

}  // namespace syscheck

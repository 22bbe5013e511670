// torvelund-sign: what a download mirror's operator needs to publish updates that installations
// accept (see the README, "Running a download mirror").
//
//   torvelund-sign keygen PRIVATE.pem PUBLIC.pem
//   torvelund-sign manifest --key PRIVATE.pem --channel db|db2|yara --version N
//                           [--days D | --expires 2027-01-31T00:00:00Z] DIR
//   torvelund-sign script --key PRIVATE.pem --interface admin|user --version N SCRIPT
//
// keygen makes an Ed25519 key pair: the private key stays with the operator (mode 0600), the
// public key goes to every installation as etc/update-signing.pem. manifest signs the set of
// files in DIR (every regular file but the ones it writes and hidden ones) as version N of the
// channel (the yara channel's files must all be the vendor's rule files, torvelund-*.yar), valid
// for D days (30 by default) or until the given UTC time, and writes
// DIR/manifest.txt, DIR/version.txt and DIR/filelist.txt: DIR is then the channel's directory on
// the mirror. script signs an interface update script as version N of that interface, and writes
// SCRIPT.sig beside it.

#include "command_line.hpp"
#include "update/session.hpp"
#include "update/statement.hpp"
#include "update/version.hpp"

#include "crypt/signature.hpp"
#include "lib/files.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace {

constexpr const char* k_program = "torvelund-sign";
constexpr const char* k_usage =
    "usage: torvelund-sign keygen PRIVATE.pem PUBLIC.pem\n"
    "       torvelund-sign manifest --key PRIVATE.pem --channel db|db2|yara --version N\n"
    "                               [--days D | --expires 2027-01-31T00:00:00Z] DIR\n"
    "       torvelund-sign script --key PRIVATE.pem --interface admin|user --version N SCRIPT\n";
constexpr const char* k_written[] = {"manifest.txt", "version.txt", "filelist.txt"};
constexpr std::string_view k_channels[] = {"db", "db2", "yara"};
constexpr std::string_view k_rule_channel = "yara";

int usage() {
  std::fputs(k_usage, stderr);
  return 2;
}

int keygen(const tools::CommandLine& line) {
  if (line.positional.size() != 3 || !line.values.empty()) {
    return usage();
  }
  auto pair = crypto::generate_ed25519();
  if (!pair) {
    return tools::fail(k_program, pair.error().message());
  }
  const std::string& private_path = line.positional[1];
  const std::string& public_path = line.positional[2];
  if (!lib::FileNotExists(private_path)) {
    return tools::fail(k_program, private_path + " exists: a key is never overwritten");
  }
  if (auto written = lib::write_file(private_path, pair->private_pem, 0600); !written) {
    return tools::fail(k_program, written.error().message());
  }
  if (auto written = lib::write_file(public_path, pair->public_pem, 0644); !written) {
    return tools::fail(k_program, written.error().message());
  }
  std::printf(
      "%s: private key (keep it secret)\n%s: public key (install it as "
      "etc/update-signing.pem)\n",
      private_path.c_str(), public_path.c_str());
  return 0;
}

// The files of the set in `dir`, by name.
lib::Result<std::vector<std::string>> set_files(const std::string& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) {
    return lib::errno_error("open " + dir, errno);
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    struct stat st {};
    if (name.front() == '.' ||
        std::find(std::begin(k_written), std::end(k_written), name) != std::end(k_written) ||
        ::lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    names.push_back(name);
  }
  ::closedir(stream);
  std::sort(names.begin(), names.end());
  return names;
}

int manifest(const tools::CommandLine& line, const std::string& key) {
  const std::string days_text = line.value("--days").empty() ? "30" : line.value("--days");
  auto version = update::parse_version(line.value("--version"));
  auto days = update::parse_version(days_text);
  const bool until = !line.value("--expires").empty();
  auto expires = update::parse_utc_time(line.value("--expires"));
  const std::string channel = line.value("--channel");
  if (line.positional.size() != 2 ||
      std::find(std::begin(k_channels), std::end(k_channels), channel) == std::end(k_channels) ||
      !version || !days || *days == 0 || (until && (!expires || !line.value("--days").empty()))) {
    return usage();
  }
  const std::string& dir = line.positional[1];
  auto names = set_files(dir);
  if (!names) {
    return tools::fail(k_program, names.error().message());
  }
  update::Manifest manifest;
  manifest.channel = channel;
  manifest.version = *version;
  manifest.expires = until ? *expires : std::time(nullptr) + *days * 24 * 3600;
  std::string list;
  for (const std::string& name : *names) {
    if (channel == k_rule_channel && !update::is_vendor_rule_name(name)) {
      return tools::fail(k_program, dir + "/" + name +
                                        ": the yara channel carries only the vendor's rule "
                                        "files, torvelund-*.yar");
    }
    auto content = lib::read_file(dir + "/" + name);
    if (!content) {
      return tools::fail(k_program, content.error().message());
    }
    manifest.files.push_back({lib::sha256_hex(*content), content->size(), name});
    list += name + "\n";
  }
  auto text = update::write_manifest(manifest, key);
  if (!text) {
    return tools::fail(k_program, text.error().message());
  }
  for (const auto& [name, content] : {std::pair<std::string, std::string>{"manifest.txt", *text},
                                      {"version.txt", std::to_string(*version) + "\n"},
                                      {"filelist.txt", list}}) {
    if (auto written = lib::write_file_atomic(dir + "/" + name, content, 0644); !written) {
      return tools::fail(k_program, written.error().message());
    }
  }
  std::printf("%s/manifest.txt: %s version %lld, %zu files, expires %s\n", dir.c_str(),
              manifest.channel.c_str(), static_cast<long long>(*version), names->size(),
              update::format_utc_time(manifest.expires).c_str());
  return 0;
}

int script(const tools::CommandLine& line, const std::string& key) {
  auto version = update::parse_version(line.value("--version"));
  const std::string interface = line.value("--interface");
  if (line.positional.size() != 2 || !version || (interface != "admin" && interface != "user")) {
    return usage();
  }
  const std::string& path = line.positional[1];
  auto content = lib::read_file(path);
  if (!content) {
    return tools::fail(k_program, content.error().message());
  }
  auto text = update::write_script_statement(
      {interface, *version, content->size(), lib::sha256_hex(*content)}, key);
  if (!text) {
    return tools::fail(k_program, text.error().message());
  }
  if (auto written = lib::write_file_atomic(path + ".sig", *text, 0644); !written) {
    return tools::fail(k_program, written.error().message());
  }
  std::printf("%s.sig: %s interface version %lld\n", path.c_str(), interface.c_str(),
              static_cast<long long>(*version));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto line = tools::parse_command_line(
      argc, argv, {"--key", "--channel", "--version", "--days", "--expires", "--interface"});
  if (!line || line->positional.empty()) {
    return usage();
  }
  const std::string& verb = line->positional[0];
  if (verb == "keygen") {
    return keygen(*line);
  }
  if ((verb != "manifest" && verb != "script") || line->value("--key").empty()) {
    return usage();
  }
  auto key = lib::read_file(line->value("--key"));
  if (!key) {
    return tools::fail(k_program, key.error().message());
  }
  return verb == "manifest" ? manifest(*line, *key) : script(*line, *key);
}

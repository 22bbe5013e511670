// torvelund-sign-script: signs an interface update script for the download server.
//
//   torvelund-sign-script --key PRIVATE.pem SCRIPT [SIGNATURE]
//
// Writes the base64 text of the Ed25519 signature of SCRIPT's exact bytes, with a line feed, to
// SIGNATURE (SCRIPT.sig by default): the file the server publishes beside the script. The
// installations verify it with the matching public key (etc/update-signing.pem).

#include "crypt/signature.hpp"
#include "lib/files.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* k_usage =
    "usage: torvelund-sign-script --key PRIVATE.pem SCRIPT [SIGNATURE]\n";

struct Options {
  std::string key_file;
  std::string script;
  std::string signature;
};

bool parse(const std::vector<std::string>& args, Options& options) {
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--key" && i + 1 < args.size()) {
      options.key_file = args[++i];
    } else if (!args[i].empty() && args[i][0] == '-') {
      return false;
    } else {
      positional.push_back(args[i]);
    }
  }
  if (options.key_file.empty() || positional.empty() || positional.size() > 2) {
    return false;
  }
  options.script = positional[0];
  options.signature = positional.size() == 2 ? positional[1] : positional[0] + ".sig";
  return true;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "torvelund-sign-script: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(std::vector<std::string>(argv + 1, argv + argc), options)) {
    std::fputs(k_usage, stderr);
    return 2;
  }
  auto key = lib::read_file(options.key_file);
  if (!key) {
    return fail(key.error().message());
  }
  auto script = lib::read_file(options.script);
  if (!script) {
    return fail(script.error().message());
  }
  auto signature = crypto::sign_ed25519(*script, *key);
  if (!signature) {
    return fail(options.key_file + ": " + signature.error().message());
  }
  const std::string text = crypto::base64_encode(*signature) + "\n";
  if (auto written = lib::write_file(options.signature, text, 0644); !written) {
    return fail(written.error().message());
  }
  std::printf("%s: signed %s\n", options.signature.c_str(), options.script.c_str());
  return 0;
}

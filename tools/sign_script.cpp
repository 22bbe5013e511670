// torvelund-sign-script: signs an interface update script for the download server.
//
//   torvelund-sign-script --key PRIVATE.pem SCRIPT [SIGNATURE]
//
// Writes the base64 text of the Ed25519 signature of SCRIPT's exact bytes, with a line feed, to
// SIGNATURE (SCRIPT.sig by default): the file the server publishes beside the script. The
// installations verify it with the matching public key (etc/update-signing.pem).

#include "command_line.hpp"

#include "crypt/signature.hpp"
#include "lib/files.hpp"

#include <cstdio>
#include <string>

namespace {

constexpr const char* k_program = "torvelund-sign-script";
constexpr const char* k_usage =
    "usage: torvelund-sign-script --key PRIVATE.pem SCRIPT [SIGNATURE]\n";

}  // namespace

int main(int argc, char** argv) {
  const auto line = tools::parse_command_line(argc, argv, {"--key"});
  if (!line || line->value("--key").empty() || line->positional.empty() ||
      line->positional.size() > 2) {
    std::fputs(k_usage, stderr);
    return 2;
  }
  const std::string key_file = line->value("--key");
  const std::string& script_path = line->positional[0];
  const std::string signature_path =
      line->positional.size() == 2 ? line->positional[1] : script_path + ".sig";
  auto key = lib::read_file(key_file);
  if (!key) {
    return tools::fail(k_program, key.error().message());
  }
  auto script = lib::read_file(script_path);
  if (!script) {
    return tools::fail(k_program, script.error().message());
  }
  auto signature = crypto::sign_ed25519(*script, *key);
  if (!signature) {
    return tools::fail(k_program, key_file + ": " + signature.error().message());
  }
  const std::string text = crypto::base64_encode(*signature) + "\n";
  if (auto written = lib::write_file(signature_path, text, 0644); !written) {
    return tools::fail(k_program, written.error().message());
  }
  std::printf("%s: signed %s\n", signature_path.c_str(), script_path.c_str());
  return 0;
}

// torvelund-encrypt-db: encrypts a plain signature list into the layout of db2/malware.db.
//
//   torvelund-encrypt-db [--passphrase-file FILE] INPUT OUTPUT
//
// INPUT is the database text: comma-separated records of a signature name and its code. The
// passphrase is the first line of FILE, or of standard input without the option; it is never
// taken from the command line, where every account could read it.

#include "command_line.hpp"

#include "crypt/crypt.hpp"
#include "lib/files.hpp"
#include "malware/database.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

constexpr const char* k_program = "torvelund-encrypt-db";
constexpr const char* k_usage =
    "usage: torvelund-encrypt-db [--passphrase-file FILE] INPUT OUTPUT\n";

// The first line of `text`, without its line end.
std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return line;
}

lib::Result<std::string> read_passphrase(const std::string& file) {
  if (!file.empty()) {
    auto text = lib::read_file(file);
    if (!text) {
      return text.error();
    }
    return first_line(*text);
  }
  std::string line;
  std::getline(std::cin, line);
  return first_line(line);
}

}  // namespace

int main(int argc, char** argv) {
  const auto line = tools::parse_command_line(argc, argv, {"--passphrase-file"});
  if (!line || line->positional.size() != 2) {
    std::fputs(k_usage, stderr);
    return 2;
  }
  const std::string& input = line->positional[0];
  const std::string& output = line->positional[1];
  auto passphrase = read_passphrase(line->value("--passphrase-file"));
  if (!passphrase) {
    return tools::fail(k_program, passphrase.error().message());
  }
  if (passphrase->empty()) {
    return tools::fail(k_program, "empty passphrase");
  }
  auto plaintext = lib::read_file(input);
  if (!plaintext) {
    return tools::fail(k_program, plaintext.error().message());
  }
  auto encrypted = crypto::Encrypt(*plaintext, *passphrase);
  if (!encrypted) {
    return tools::fail(k_program, encrypted.error().message());
  }
  if (auto written = lib::write_file(output, *encrypted, 0644); !written) {
    return tools::fail(k_program, written.error().message());
  }
  // What the program will load from it.
  const std::size_t count = malware::parseDatabase(*plaintext).size();
  std::printf("%s: %zu signatures\n", output.c_str(), count);
  return 0;
}

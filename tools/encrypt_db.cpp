// torvelund-encrypt-db: encrypts a plain signature list into the layout of db2/malware.db.
//
//   torvelund-encrypt-db [--passphrase-file FILE] INPUT OUTPUT
//
// INPUT is the database text: comma-separated records of a signature name and its code. The
// passphrase is the first line of FILE, or of standard input without the option; it is never
// taken from the command line, where every account could read it.

#include "crypt/crypt.hpp"
#include "lib/files.hpp"
#include "malware/database.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr const char* k_usage =
    "usage: torvelund-encrypt-db [--passphrase-file FILE] INPUT OUTPUT\n";

struct Options {
  std::string passphrase_file;
  std::string input;
  std::string output;
};

bool parse(const std::vector<std::string>& args, Options& options) {
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--passphrase-file" && i + 1 < args.size()) {
      options.passphrase_file = args[++i];
    } else if (!args[i].empty() && args[i][0] == '-') {
      return false;
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 2) {
    return false;
  }
  options.input = positional[0];
  options.output = positional[1];
  return true;
}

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

int fail(const std::string& message) {
  std::fprintf(stderr, "torvelund-encrypt-db: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(std::vector<std::string>(argv + 1, argv + argc), options)) {
    std::fputs(k_usage, stderr);
    return 2;
  }
  auto passphrase = read_passphrase(options.passphrase_file);
  if (!passphrase) {
    return fail(passphrase.error().message());
  }
  if (passphrase->empty()) {
    return fail("empty passphrase");
  }
  auto plaintext = lib::read_file(options.input);
  if (!plaintext) {
    return fail(plaintext.error().message());
  }
  auto encrypted = crypto::Encrypt(*plaintext, *passphrase);
  if (!encrypted) {
    return fail(encrypted.error().message());
  }
  if (auto written = lib::write_file(options.output, *encrypted, 0644); !written) {
    return fail(written.error().message());
  }
  // What the program will load from it.
  const std::size_t count = malware::parseDatabase(*plaintext).size();
  std::printf("%s: %zu signatures\n", options.output.c_str(), count);
  return 0;
}

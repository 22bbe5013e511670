#pragma once

// The command line of the publishing tools: options that each take one value, and positional
// arguments. A dash-led word that is no known option makes the whole line wrong.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

struct CommandLine {
  std::map<std::string, std::string, std::less<>> values;  // by option, "--key" and the like
  std::vector<std::string> positional;

  std::string value(std::string_view option) const {
    const auto found = values.find(option);
    return found == values.end() ? std::string() : found->second;
  }
};

inline std::optional<CommandLine> parse_command_line(
    int argc, char** argv, const std::vector<std::string_view>& value_options) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (!word.empty() && word[0] == '-') {
      if (i + 1 >= argc ||
          std::find(value_options.begin(), value_options.end(), word) == value_options.end()) {
        return std::nullopt;
      }
      line.values.insert_or_assign(std::string(word), argv[++i]);
    } else {
      line.positional.emplace_back(word);
    }
  }
  return line;
}

// Prints "PROGRAM: MESSAGE" to the standard error; the exit status of a tool that failed.
inline int fail(const char* program, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program, message.c_str());
  return 1;
}

}  // namespace tools

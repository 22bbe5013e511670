// torvelund-php-check: what the PHP analysis of the second engine makes of files, for whoever
// writes behaviour rules: each file's behaviour finding, or with --layers every layer's
// canonical text, with --context the text where the rule matched. Files are named as arguments, or
// one a line on standard input with "-".
#include "php/analysis.hpp"
#include "php/behaviour.hpp"
#include "php/normaliser.hpp"

#include "lib/files.hpp"

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

namespace {

void check(const std::string& path, bool layers, bool context) {
  const auto data = lib::read_file(path);
  if (!data) {
    std::cerr << data.error().message() << "\n";
    return;
  }
  const php::Analysis analysis = php::analyse(*data);
  std::string found;
  for (const php::Layer& layer : analysis.layers) {
    if (layers) {
      std::cout << "--- layer " << layer.depth << " of " << path << "\n"
                << php::canonical_text(layer.tokens) << "\n";
    }
    if (found.empty()) {
      const php::Finding finding = php::find_behaviour(layer);
      found = finding.name;
      if (!found.empty() && context) {
        const std::size_t from = finding.token > 8 ? finding.token - 8 : 0;
        const std::size_t to = std::min(layer.tokens.size(), finding.token + 40);
        std::vector<php::Token> near(layer.tokens.begin() + static_cast<std::ptrdiff_t>(from),
                                     layer.tokens.begin() + static_cast<std::ptrdiff_t>(to));
        for (php::Token& t : near) {
          t.text = t.text.substr(0, 40);
        }
        found += "  @ " + php::canonical_text(near);
      }
    }
  }
  if (found.empty()) {
    found = php::find_payload(analysis).name;
  }
  if (found.empty() && !analysis.over_budget.empty()) {
    found = "over budget: " + analysis.over_budget;
  }
  std::replace_if(
      found.begin(), found.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  if (found.empty() && analysis.layers.front().inert) {
    found = "- (nothing to follow)";
  }
  std::cout << path << ": " << (found.empty() ? "-" : found) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  bool layers = false;
  bool context = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--layers") {
      layers = true;
    } else if (arg == "--context") {
      context = true;
    } else if (arg == "-") {
      for (std::string line; std::getline(std::cin, line);) {
        paths.push_back(line);
      }
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.empty()) {
    std::cerr << "usage: torvelund-php-check [--layers] [--context] FILE... | -\n";
    return 2;
  }
  for (const std::string& path : paths) {
    check(path, layers, context);
  }
  return 0;
}

// The matching of ClamAV's result lines to the submitted paths. Input: ClamAV's output, a NUL,
// then the submitted paths one a line. Every line is matched or unmatched, a matched line is
// "<path>: <name>" for a submitted path, and no longer submitted prefix of the line was passed by.
// The single-file reading of the same output takes the name from a line as ClamAV writes it.
#include "fuzz_support.hpp"

#include "lib/exec.hpp"
#include "scanner/clamav.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  const std::size_t nul = input.find('\0');
  const std::string_view output = input.substr(0, nul);
  const std::string_view list = nul == std::string_view::npos ? "" : input.substr(nul + 1);

  const std::vector<std::string> lines = split_lines(output);
  std::set<std::string, std::less<>> submitted;
  scanner::clamav::ResultMatcher matcher(lines);
  for (const std::string& line : split_lines(list)) {
    const std::string_view path = scanner::clamav::listed_path(line);
    submitted.emplace(path);
    matcher.offer(path);
  }
  std::vector<std::string> unmatched;
  const auto results = matcher.results(unmatched);
  FUZZ_CHECK(results.size() + unmatched.size() == lines.size());
  for (const auto& result : results) {
    FUZZ_CHECK(submitted.count(result.path) == 1);
    const std::string line = result.path + ": " + result.name;
    FUZZ_CHECK(std::find(lines.begin(), lines.end(), line) != lines.end());
    for (std::size_t at = line.find(": ", result.path.size() + 1); at != std::string::npos;
         at = line.find(": ", at + 1)) {
      FUZZ_CHECK(submitted.count(line.substr(0, at)) == 0);
    }
  }

  // The single-file run's output, with the first list line as the path.
  const std::vector<std::string> paths = split_lines(list);
  const std::string path = paths.empty() ? std::string() : paths.front();
  const std::string name = scanner::clamav::single_file_detection(output, path);
  FUZZ_CHECK(name.find('\n') == std::string::npos);
  // A line as ClamAV writes it, "<path>:<name>.UNOFFICIAL FOUND" with a name that does not hold
  // the suffix, gives the name. Every occurrence is deleted once, so other lines may keep a
  // suffix that the deletion joins together: ".UNOFFICIAL FOU" + suffix + "ND".
  constexpr std::string_view k_suffix = ".UNOFFICIAL FOUND";
  const std::string_view first_line = output.substr(0, output.find('\n'));
  if (!path.empty() && first_line.starts_with(path + ":") && first_line.ends_with(k_suffix) &&
      first_line.size() >= path.size() + 1 + k_suffix.size()) {
    const std::string_view written =
        first_line.substr(path.size() + 1, first_line.size() - path.size() - 1 - k_suffix.size());
    if (written.find(k_suffix) == std::string_view::npos) {
      FUZZ_CHECK(name == lib::trim(written));
    }
  }
  for (const std::string& line : lines) {
    std::ignore = scanner::clamav::batch_detection_name(line);
  }
  return 0;
}

// torvelund_bench_waf: the WAF collector's throughput in matched lines per second.
//
//   torvelund_bench_waf [--lines N] [--burst B] [--dir DIR]
//
// Takes N ModSecurity lines of the product's rules (default 2000) apart and stores them in a
// fresh waf.db twice: one database open, insert and close per row, and the rows of each burst
// of B lines (default 100, as the follower delivers what was appended at once) in one
// transaction through one connection. Extraction alone is timed apart.

#include "waf/collector.hpp"
#include "waf/extract.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* k_tag = "waf.example.test";

struct Options {
  std::size_t lines = 2000;
  std::size_t burst = 100;
  std::string dir;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--lines") {
      options.lines = std::stoul(argv[i + 1]);
    } else if (flag == "--burst") {
      options.burst = std::stoul(argv[i + 1]);
    } else if (flag == "--dir") {
      options.dir = argv[i + 1];
    }
  }
  return options;
}

std::vector<std::string> make_lines(std::size_t count) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < count; ++i) {
    lines.push_back(fmt::format(
        "[Wed Dec 16 14:28:55.594644 2026] [security2:error] [pid 25516:tid 25527] "
        "[client 203.0.113.{0}:48756] [client 203.0.113.{0}] ModSecurity: Access denied with "
        "code 403 (phase 2). String match \"attack\" at ARGS:q. [file "
        "\"/etc/apache2/modsecurity.d/rules.conf\"] [line \"18\"] [id \"{1}\"] [msg "
        "\"{2}: Attack in args\"] [hostname \"www.example.test\"] [uri \"/index.php?id={3}\"] "
        "[unique_id \"ayKgJx_xCCAYxTAnx4oh6wAAAEA\"]",
        i % 250, 1000 + i % 50, k_tag, i));
  }
  return lines;
}

std::vector<waf::Row> extract_all(const waf::Extractor& extractor,
                                  const std::vector<std::string>& lines) {
  std::vector<waf::Row> rows;
  for (const auto& line : lines) {
    auto fields = extractor.extract(line);
    if (fields && *fields) {
      rows.push_back(waf::make_row(extractor, **fields));
    }
  }
  return rows;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string fresh_database(const std::string& dir, const char* name) {
  const std::string path = dir + "/" + name;
  std::filesystem::remove(path);
  waf::CreateDB(path);
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  std::string dir = options.dir;
  if (dir.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "torvelund-bench-XXXXXX");
    dir = ::mkdtemp(pattern.data()) != nullptr ? pattern : ".";
  }
  const auto lines = make_lines(options.lines);
  const waf::Extractor extractor(k_tag);

  auto start = Clock::now();
  const auto rows = extract_all(extractor, lines);
  const double extract_seconds = seconds_since(start);

  // As the collector is specified: every row opens and closes its own connection.
  const std::string per_row = fresh_database(dir, "per-row.db");
  start = Clock::now();
  for (const auto& row : extract_all(extractor, lines)) {
    if (!waf::insertData(per_row, row)) {
      return EXIT_FAILURE;
    }
  }
  const double per_row_seconds = seconds_since(start);

  // As the collector runs: the rows of one burst in one transaction.
  const std::string batched = fresh_database(dir, "batched.db");
  start = Clock::now();
  for (std::size_t first = 0; first < lines.size(); first += options.burst) {
    const std::vector<std::string> burst(
        lines.begin() + static_cast<std::ptrdiff_t>(first),
        lines.begin() + static_cast<std::ptrdiff_t>(std::min(first + options.burst, lines.size())));
    if (!waf::insert_rows(batched, extract_all(extractor, burst))) {
      return EXIT_FAILURE;
    }
  }
  const double batched_seconds = seconds_since(start);

  const auto n = static_cast<double>(rows.size());
  fmt::print("matched lines: {} (directory {})\n", rows.size(), dir);
  fmt::print("extraction only:                 {:>10.0f} lines/s\n", n / extract_seconds);
  fmt::print("one database open per row:       {:>10.0f} lines/s\n", n / per_row_seconds);
  fmt::print("one transaction per burst of {:>3}: {:>10.0f} lines/s\n", options.burst,
             n / batched_seconds);
  if (options.dir.empty()) {
    std::filesystem::remove_all(dir);
  }
  return EXIT_SUCCESS;
}

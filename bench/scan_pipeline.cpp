// torvelund_bench_scan_pipeline: the batch scan pipeline against one clamscan over the same file
// list.
//
//   torvelund_bench_scan_pipeline [--files N] [--signatures K] [--repeat R] [--rss-files A,B]
//                                 [--dir DIR] [--yara-rules 0,100,1000] [--yara-files N]
//                                 [--php-files N] [--php-tree DIR]
//
// Generates a tree of N files (default 20000) with a web-hosting size mix, K random literal
// signatures (default 1000) loaded into both engines (ClamAV body signatures and the second
// engine's database), and prints, on both cores and under `taskset -c 0`, the best of R runs of
// one clamscan alone and of the whole ScanFromFile pipeline. Then it runs the pipeline over A and
// B small files (default 20000,200000), with 50 signatures, and prints its peak resident memory
// for each. Last, over a tree of --yara-files files (default 20000), it sets the pipeline without
// YARA rules (today's) against the same pipeline with each count of generated YARA rules, in
// alternating runs, and the second engine's work for one upload (engine start-up and one file)
// likewise. Then it sets the pipeline without the PHP analysis (SCAN_PHP_ANALYSIS=no, today's)
// against the pipeline with it, over a generated tree of --php-files files (default 20000) and,
// with --php-tree, over the regular files of a real tree (applications' code), and an upload's
// engine work likewise. --files 0, --rss-files 0, --yara-files 0 or --php-files 0 leaves a part
// out.

#include "config/environment.hpp"
#include "crypt/crypt.hpp"
#include "lib/exec.hpp"
#include "lib/files.hpp"
#include "lib/line_reader.hpp"
#include "lib/log.hpp"
#include "lib/safe_path.hpp"
#include "malware/engine.hpp"
#include "scanner/batch.hpp"
#include "scanner/clamav.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

struct Options {
  std::size_t files = 20000;
  std::size_t signatures = 1000;
  int repeat = 2;
  std::vector<std::size_t> rss_files = {20000, 200000};
  std::string dir;
  std::vector<std::size_t> yara_rules = {0, 100, 1000};
  std::size_t yara_files = 20000;
  std::size_t php_files = 20000;
  std::string php_tree;
};

// Parses "A,B,C" into numbers.
std::vector<std::size_t> counts(const std::string& value) {
  std::vector<std::size_t> out;
  std::stringstream parts(value);
  for (std::string part; std::getline(parts, part, ',');) {
    out.push_back(std::stoul(part));
  }
  return out;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string self_path() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

std::string clamscan_path() {
  for (const char* candidate : {"/usr/bin/clamscan", "/usr/sbin/clamscan"}) {
    if (!lib::FileNotExists(candidate)) {
      return candidate;
    }
  }
  return "clamscan";
}

// The environment of an installation below `root`.
config::Environment environment_under(const std::string& root) {
  const config::Layout layout = config::Layout::under(root);
  config::Environment env = config::initial_environment(layout);
  env.reports_dir = root + "/reports";
  env.tmp_dir = layout.tmp_dir;
  env.clamscan = clamscan_path();
  env.deployment = config::load_deployment(layout.deployment_file, layout.secrets_file);
  return env;
}

void must(const lib::Status& status) {
  if (!status) {
    std::fprintf(stderr, "bench: %s\n", status.error().message().c_str());
    std::exit(1);
  }
}

std::string hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    out += fmt::format("{:02x}", c);
  }
  return out;
}

// An installation below `root` whose two engines hold the same `count` random literal
// signatures, with a few ignore expressions that match nothing in the generated trees.
std::vector<std::string> make_installation(const std::string& root, std::size_t count) {
  const config::Environment env = environment_under(root);
  const config::Layout& l = env.layout;
  for (const auto& dir :
       {env.reports_dir, l.tmp_dir, l.signature_dir, l.pattern_dir, l.install_root + "/etc"}) {
    must(lib::make_directories(dir, 0755));
  }
  std::mt19937_64 random(42);
  std::vector<std::string> codes;
  std::string ndb;
  std::string database;
  for (std::size_t i = 0; i < count; ++i) {
    std::string code;
    for (int b = 0; b < 20; ++b) {
      code += static_cast<char>('a' + random() % 26);
    }
    codes.push_back(code);
    ndb += fmt::format("Bench.Sig{}:0:*:{}\n", i, hex(code));
    database += fmt::format("Bench.Sig{},{}\n", i, code);
  }
  must(lib::write_file(l.signature_dir + "/bench.ndb", ndb, 0644));
  const std::string passphrase = "bench-passphrase";
  auto encrypted = crypto::Encrypt(database, passphrase);
  if (!encrypted) {
    must(encrypted.error());
  }
  must(lib::write_file(l.pattern_database, *encrypted, 0644));
  must(lib::write_file(l.deployment_file, "DB_PASSPHRASE=" + passphrase + "\n", 0600));
  must(lib::write_file(l.ignore_paths_file, "/nonexistent-cache/\n\\.bench-skip$\n", 0644));
  must(lib::write_file(l.user_ignore_paths_file, "^/nowhere/\n", 0644));
  must(lib::write_file(l.pattern_ignore_paths_file, "", 0644));
  must(lib::write_file(l.pattern_ignore_strings_file, "", 0644));
  return codes;
}

// A file size drawn from a web-hosting mix: half small scripts and pages, a third medium, the
// rest larger assets up to a few MiB.
std::size_t draw_size(std::mt19937_64& random) {
  const unsigned bucket = random() % 1000;
  auto between = [&random](std::size_t lo, std::size_t hi) { return lo + random() % (hi - lo); };
  if (bucket < 500) {
    return between(100, 4096);
  }
  if (bucket < 800) {
    return between(4096, 32768);
  }
  if (bucket < 950) {
    return between(32768, 131072);
  }
  if (bucket < 997) {
    return between(131072, 1048576);
  }
  return between(1048576, 4194304);
}

// Writes `count` files below `dir` (sizes from the mix, or `small_size` when not 0), one in 200
// carrying a signature, and returns the list file and the bytes written.
std::pair<std::string, std::uint64_t> make_tree(const std::string& dir, std::size_t count,
                                                std::size_t small_size,
                                                const std::vector<std::string>& codes) {
  std::mt19937_64 random(count * 7 + small_size);
  std::string text(4194304 + 4096, ' ');
  for (auto& c : text) {
    const unsigned r = random() % 64;
    c = r < 52 ? static_cast<char>(r < 26 ? 'a' + r : 'A' + r - 26) : (r < 60 ? ' ' : '\n');
  }
  std::string list;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string sub = fmt::format("{}/site{}/public_html/d{}", dir, i % 50, (i / 50) % 40);
    if (i % 2000 == 0 || i < 2000) {
      must(lib::make_directories(sub, 0755));
    }
    const std::string path = fmt::format("{}/f{}.php", sub, i);
    const std::size_t size = small_size != 0 ? small_size : draw_size(random);
    std::string content = text.substr(random() % 4096, size);
    if (i % 200 == 7 && !codes.empty()) {
      const std::string& code = codes[random() % codes.size()];
      content.replace(content.size() / 2, std::min(code.size(), content.size() / 2), code);
    }
    must(lib::write_file(path, content, 0644));
    bytes += content.size();
    list += path + "\n";
  }
  const std::string list_path = dir + ".list";
  must(lib::write_file(list_path, list, 0644));
  return {list_path, bytes};
}

// One measured child process: its wall time and what it printed.
struct Measured {
  double seconds = 0;
  std::string output;
};

Measured measure(const lib::Args& argv) {
  const auto start = Clock::now();
  lib::ExecResult result =
      lib::run(lib::Command{argv, std::nullopt, lib::Stream::capture, -1, lib::Stream::inherit});
  return {seconds_since(start), result.output};
}

lib::Args one_core(lib::Args argv) {
  argv.insert(argv.begin(), {"taskset", "-c", "0"});
  return argv;
}

// The best wall times of `repeat` alternating runs of `a` and `b`: alternating gives both the
// same share of whatever else the machine is doing.
std::pair<double, double> best_of(int repeat, const lib::Args& a, const lib::Args& b) {
  double best_a = 1e30;
  double best_b = 1e30;
  for (int i = 0; i < repeat; ++i) {
    best_a = std::min(best_a, measure(a).seconds);
    best_b = std::min(best_b, measure(b).seconds);
  }
  return {best_a, best_b};
}

// Child: the whole recorded scan of `list` in the installation below `root`; prints the peak
// resident memory of this process and of its largest child (clamscan) in KiB, and the report's
// infected-file list.
int run_pipeline(const std::string& root, const std::string& list) {
  if (std::getenv("BENCH_DEBUG") != nullptr) {
    lib::log::set_threshold(lib::log::Level::debug);
  }
  const config::Environment env = environment_under(root);
  const auto engine = malware::Engine::load(env);
  std::ostringstream out;
  const scanner::ScanReport report =
      scanner::ScanFromFile(scanner::ScanContext{env, *engine}, list, "", out);
  // This process's own peak (VmHWM: its RSS after exec, not the parent's before it) and that of
  // its largest child.
  long self_kib = 0;
  if (auto status = lib::read_file("/proc/self/status")) {
    const std::size_t at = status->find("VmHWM:");
    self_kib = at == std::string::npos ? 0 : std::strtol(status->c_str() + at + 6, nullptr, 10);
  }
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  std::printf("%ld %ld %s\n", self_kib, children.ru_maxrss, report.ReportFile.c_str());
  return 0;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--files") {
      o.files = std::stoul(value);
    } else if (key == "--signatures") {
      o.signatures = std::stoul(value);
    } else if (key == "--repeat") {
      o.repeat = std::stoi(value);
    } else if (key == "--dir") {
      o.dir = value;
    } else if (key == "--rss-files") {
      o.rss_files.clear();
      for (std::size_t count : counts(value)) {
        if (count != 0) {
          o.rss_files.push_back(count);
        }
      }
    } else if (key == "--yara-rules") {
      o.yara_rules = counts(value);
    } else if (key == "--yara-files") {
      o.yara_files = std::stoul(value);
    } else if (key == "--php-files") {
      o.php_files = std::stoul(value);
    } else if (key == "--php-tree") {
      o.php_tree = value;
    }
  }
  return o;
}

std::string make_work_dir(const std::string& dir) {
  std::string base = dir;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = (tmp != nullptr && *tmp != '\0') ? tmp : "/var/tmp";
  }
  std::string pattern = base + "/torvelund-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    must(lib::errno_error("mkdtemp " + pattern, errno));
  }
  return pattern;
}

// What opening each listed file through safely opened directories costs the second engine,
// against opening it by name, set against the whole pipeline's time on both cores.
void compare_opens(const std::string& list, std::size_t files, double pipeline_seconds) {
  auto lines = lib::read_lines_limited(list);
  if (!lines) {
    return;
  }
  auto time_opens = [&](auto open) {
    double best = 1e30;
    for (int round = 0; round < 3; ++round) {
      const Clock::time_point start = Clock::now();
      for (const auto& path : *lines) {
        lib::Fd fd = open(path);
        struct stat st {};
        std::ignore = fd && ::fstat(fd.get(), &st) == 0;
      }
      best = std::min(best, seconds_since(start));
    }
    return best;
  };
  const double by_name = time_opens([](const std::string& path) {
    return lib::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  });
  const double walked =
      time_opens([](const std::string& path) { return lib::safe_path::open_regular_file(path); });
  const double added = std::max(0.0, walked - by_name);
  std::printf(
      "second engine's open of %zu files: by name %.3f s (%.1f us/file), through safely opened "
      "directories %.3f s (%.1f us/file); added %.3f s = %.2f%% of the pipeline's %.2f s on both "
      "cores, %.2f%% with its two threads sharing it (target <= 5%%)\n",
      files, by_name, by_name * 1e6 / static_cast<double>(files), walked,
      walked * 1e6 / static_cast<double>(files), added, added * 100.0 / pipeline_seconds,
      pipeline_seconds, added * 50.0 / pipeline_seconds);
  std::fflush(stdout);
}

// Both engines against one clamscan over a realistic tree, on both cores and on one.
void compare_with_clamscan(const Options& o, const std::string& work, const std::string& self) {
  const std::string root = work + "/install";
  const std::vector<std::string> codes = make_installation(root, o.signatures);
  const auto [list, bytes] = make_tree(work + "/tree", o.files, 0, codes);
  const config::Environment env = environment_under(root);
  const lib::Args clamscan =
      scanner::clamav::batch_args(env.clamscan, env.layout.signature_dir, list);
  const lib::Args pipeline = {self, "--pipeline", root, list};
  std::printf("tree: %zu files, %.1f MiB; %zu literal signatures in both engines; best of %d\n",
              o.files, static_cast<double>(bytes) / 1048576.0, o.signatures, o.repeat);
  std::fflush(stdout);

  const auto [clam_both, pipe_both] = best_of(o.repeat, clamscan, pipeline);
  std::printf(
      "both cores:  clamscan alone %7.2f s   ScanFromFile pipeline %7.2f s   ratio %.2f "
      "(target <= 0.65)\n",
      clam_both, pipe_both, pipe_both / clam_both);
  std::fflush(stdout);
  const auto [clam_one, pipe_one] = best_of(o.repeat, one_core(clamscan), one_core(pipeline));
  std::printf(
      "one core:    clamscan alone %7.2f s   ScanFromFile pipeline %7.2f s   ratio %.2f "
      "(target <= 1.10; taskset -c 0)\n",
      clam_one, pipe_one, pipe_one / clam_one);

  // The same detections on one core and on both.
  auto infected = [](const Measured& m) {
    const std::string path = m.output.substr(m.output.rfind(' ') + 1);
    return lib::read_file(lib::trim(path)).value_or("<unreadable>");
  };
  const std::string both_list = infected(measure(pipeline));
  const std::string one_list = infected(measure(one_core(pipeline)));
  std::printf("infected-file lists: %zu lines, identical on one core and both: %s\n",
              static_cast<std::size_t>(std::count(both_list.begin(), both_list.end(), '\n')),
              both_list == one_list ? "yes" : "NO");
  std::fflush(stdout);
  compare_opens(list, o.files, pipe_both);
}

// The pipeline's peak memory as the list grows, with a small signature set so that ClamAV gets
// through the long lists quickly.
void measure_memory(const Options& o, const std::string& work, const std::string& self) {
  const std::string root = work + "/install-small";
  make_installation(root, 50);
  for (std::size_t count : o.rss_files) {
    const std::string dir = fmt::format("{}/small{}", work, count);
    const auto [list, bytes] = make_tree(dir, count, 512, {});
    std::stringstream result(measure({self, "--pipeline", root, list}).output);
    long self_kib = 0;
    long clamscan_kib = 0;
    result >> self_kib >> clamscan_kib;
    std::printf(
        "peak RSS over %6zu small files: pipeline process %6.1f MiB, largest clamscan "
        "%6.1f MiB\n",
        count, static_cast<double>(self_kib) / 1024.0, static_cast<double>(clamscan_kib) / 1024.0);
    std::fflush(stdout);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

// `count` YARA rules of the shapes rule sets use: a few literal strings (one of them case
// insensitive), a hex string with a jump, a regular expression, and conditions on counts, offsets
// and the file size. They are drawn at random, so they match nothing in the generated trees: the
// cost measured is that of looking.
std::string yara_rules(std::size_t count) {
  std::mt19937_64 random(count);
  auto word = [&random](std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
      text += static_cast<char>('a' + random() % 26);
    }
    return text;
  };
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    // Hex strings of any byte, as rule sets write them for binary markers.
    std::string bytes;
    for (int b = 0; b < 10; ++b) {
      bytes += static_cast<char>(random() % 256);
    }
    const std::string h = hex(bytes);
    text += fmt::format(R"(rule bench_{} {{
  strings:
    $a = "{}"
    $b = "{}" nocase
    $c = {{ {} [2-8] {} }}
    $d = /{}[0-9]{{2,4}}{}/
  condition:
    ($a and #b > 1) or ($c at 0) or ($d and filesize < 2MB) or (2 of ($a, $b, $d))
}}
)",
                        i, word(12), word(10), h.substr(0, 12), h.substr(12), word(6), word(4));
  }
  return text;
}

// An installation like make_installation's, with `rules` generated YARA rules when not empty.
void make_yara_installation(const std::string& root, std::size_t signatures,
                            std::optional<std::size_t> rules) {
  make_installation(root, signatures);
  if (rules) {
    const config::Layout layout = config::Layout::under(root);
    must(lib::make_directories(layout.yara_dir, 0750));
    must(lib::write_file(layout.yara_dir + "/torvelund-bench.yar", yara_rules(*rules), 0640));
  }
}

// Child: the second engine's work for one uploaded file, as the upload hooks start it: the
// engine loaded (with the compiled YARA rules root keeps) and the file examined, `times` times.
int run_upload(const std::string& root, const std::string& file, int times) {
  const config::Environment env = environment_under(root);
  const auto start = Clock::now();
  for (int i = 0; i < times; ++i) {
    const auto engine = malware::Engine::load(env);
    std::ignore = engine->ScanFile(file);
  }
  std::printf("%.6f\n", seconds_since(start) / times);
  return 0;
}

// Today's pipeline against the pipeline with each count of YARA rules, over the same tree.
void compare_yara(const Options& o, const std::string& work, const std::string& self) {
  const std::string plain = work + "/install-plain";
  make_yara_installation(plain, o.signatures, std::nullopt);
  const auto [list, bytes] = make_tree(work + "/tree-yara", o.yara_files, 0, {});
  const std::string upload = list.substr(0, list.size() - 5) + "/site7/public_html/d0/f7.php";
  std::printf("YARA: %zu files, %.1f MiB; best of %d alternating runs on both cores\n",
              o.yara_files, static_cast<double>(bytes) / 1048576.0, o.repeat);
  std::fflush(stdout);
  for (std::size_t rules : o.yara_rules) {
    const std::string root = fmt::format("{}/install-yara{}", work, rules);
    make_yara_installation(root, o.signatures, rules);
    // Root compiles the rules once, as the first scan after an update does.
    std::ignore = measure({self, "--upload", root, upload, "1"});
    const auto [today, with_rules] =
        best_of(o.repeat, {self, "--pipeline", plain, list}, {self, "--pipeline", root, list});
    double upload_today = 1e30;
    double upload_rules = 1e30;
    for (int i = 0; i < o.repeat; ++i) {
      upload_today = std::min(upload_today,
                              std::stod(measure({self, "--upload", plain, upload, "20"}).output));
      upload_rules =
          std::min(upload_rules, std::stod(measure({self, "--upload", root, upload, "20"}).output));
    }
    std::printf(
        "%5zu YARA rules: pipeline %7.2f s against %7.2f s without YARA: %+6.1f%% (target <= "
        "+15%% at 100 rules); upload: %.2f ms against %.2f ms, %+.2f ms a file\n",
        rules, with_rules, today, (with_rules / today - 1.0) * 100.0, upload_rules * 1e3,
        upload_today * 1e3, (upload_rules - upload_today) * 1e3);
    std::fflush(stdout);
  }
}

// The list of the regular files below `dir`, and the one nearest the median size (an upload).
std::tuple<std::string, std::uint64_t, std::string> list_tree(const std::string& dir,
                                                              const std::string& list_path) {
  std::vector<std::pair<std::uintmax_t, std::string>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && !entry.is_symlink()) {
      files.emplace_back(entry.file_size(), entry.path().string());
    }
  }
  std::string list;
  std::uint64_t bytes = 0;
  for (const auto& [size, path] : files) {
    list += path + "\n";
    bytes += size;
  }
  must(lib::write_file(list_path, list, 0644));
  std::sort(files.begin(), files.end());
  return {list_path, bytes, files.empty() ? std::string() : files[files.size() / 2].second};
}

// Today's pipeline (without the PHP analysis) against the pipeline with it, over `list`, and
// the second engine's work for the upload `upload` likewise.
void compare_php_over(const Options& o, const std::string& work, const std::string& self,
                      const std::string& what, const std::string& list, std::uint64_t bytes,
                      std::size_t files, const std::string& upload) {
  const std::string off = work + "/install-php-off";
  const std::string on = work + "/install-php-on";
  for (const std::string& root : {off, on}) {
    if (lib::FileNotExists(root)) {
      make_installation(root, o.signatures);
    }
  }
  const config::Layout layout = config::Layout::under(off);
  auto settings = lib::read_file(layout.deployment_file);
  must(lib::write_file(layout.deployment_file, settings.value_or("") + "SCAN_PHP_ANALYSIS=no\n",
                       0600));
  std::printf(
      "PHP analysis over %s: %zu files, %.1f MiB; best of %d alternating runs on both cores\n",
      what.c_str(), files, static_cast<double>(bytes) / 1048576.0, o.repeat);
  std::fflush(stdout);
  const auto [today, analysed] =
      best_of(o.repeat, {self, "--pipeline", off, list}, {self, "--pipeline", on, list});
  double upload_today = 1e30;
  double upload_analysed = 1e30;
  for (int i = 0; i < o.repeat; ++i) {
    upload_today =
        std::min(upload_today, std::stod(measure({self, "--upload", off, upload, "20"}).output));
    upload_analysed =
        std::min(upload_analysed, std::stod(measure({self, "--upload", on, upload, "20"}).output));
  }
  std::printf(
      "  pipeline %7.2f s with the analysis against %7.2f s without: %+6.1f%% (target <= +20%%); "
      "upload of a %jd-byte file: %.2f ms against %.2f ms, %+.2f ms (target <= +5 ms)\n",
      analysed, today, (analysed / today - 1.0) * 100.0,
      static_cast<std::intmax_t>(std::filesystem::file_size(upload)), upload_analysed * 1e3,
      upload_today * 1e3, (upload_analysed - upload_today) * 1e3);
  std::fflush(stdout);
}

void compare_php(const Options& o, const std::string& work, const std::string& self) {
  if (o.php_files != 0) {
    const auto [list, bytes] = make_tree(work + "/tree-php", o.php_files, 0, {});
    const std::string upload = list.substr(0, list.size() - 5) + "/site7/public_html/d0/f7.php";
    compare_php_over(o, work, self, "the generated tree", list, bytes, o.php_files, upload);
  }
  if (!o.php_tree.empty()) {
    const auto [list, bytes, upload] = list_tree(o.php_tree, work + "/php-tree.list");
    const auto lines = lib::read_lines_limited(list);
    compare_php_over(o, work, self, o.php_tree, list, bytes, lines ? lines->size() : 0, upload);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--pipeline") {
    return run_pipeline(argv[2], argv[3]);
  }
  if (argc == 5 && std::string(argv[1]) == "--upload") {
    return run_upload(argv[2], argv[3], std::stoi(argv[4]));
  }
  const Options o = parse(argc, argv);
  const std::string work = make_work_dir(o.dir);
  const std::string self = self_path();
  if (o.files != 0) {
    compare_with_clamscan(o, work, self);
  }
  measure_memory(o, work, self);
  if (o.yara_files != 0) {
    compare_yara(o, work, self);
  }
  compare_php(o, work, self);
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  return 0;
}

// torvelund_bench_engine: the second engine against the read floor and the list-order loop.
//
//   torvelund_bench_engine [--files N] [--signatures M] [--loop-sample K] [--dir DIR] [--keep]
//
// Generates a corpus of N files (default 20000) with a web-hosting size mix and M random
// literal signatures (default 10000), then prints, on one thread and with the files in the page
// cache, files per second for: the read floor (open, read up to 102400 bytes, close), the
// list-order loop (a sample of K files, default 200: the loop needs seconds per hundred files),
// and Engine::ScanFile; the one-time matcher build and the cache round trip are printed apart.

#include "reference/list_order_matcher.hpp"

#include "lib/fd.hpp"
#include "malware/engine.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Defaults for a run without arguments. parse() overwrites them and rejects a zero count, so the
// later code may index the last signature and divide by the file and sample counts.
struct Options {
  std::size_t files = 20000;
  std::size_t signatures = 10000;
  std::size_t loop_sample = 200;
  // Left empty, it makes main() create a fresh temporary directory and store that path here.
  std::string dir;
  bool keep = false;
};

// What the later passes need to know about a generated file. `size` is the length the file system
// reports, which for large files is more than the bytes actually written.
struct CorpusFile {
  std::string path;
  std::int64_t size;
  std::string planted;  // the signature written into it, if any
};

// Wall time since `start`. The steady clock is not moved by changes to the system time, so a
// difference cannot come out negative.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Words that web content is made of, so the matcher sees realistic bytes.
const std::vector<std::string> k_words = {"<?php",
                                          "?>",
                                          "echo",
                                          "function",
                                          "return",
                                          "$this->",
                                          "array(",
                                          "if (",
                                          "} else {",
                                          "foreach",
                                          "as",
                                          "=>",
                                          "$_GET['id']",
                                          "include_once",
                                          "require",
                                          "'",
                                          "\"",
                                          ";",
                                          "\n",
                                          "\t",
                                          "<div",
                                          "class=\"",
                                          "</div>",
                                          "<a href=\"",
                                          "https://",
                                          "wp-content",
                                          "jQuery(",
                                          "var",
                                          "const",
                                          "document.",
                                          "getElementById(",
                                          "{",
                                          "}",
                                          "(",
                                          ")",
                                          "margin:",
                                          "0px;",
                                          "color:#fff;",
                                          "public",
                                          "private",
                                          "static",
                                          "new",
                                          "null",
                                          "true",
                                          "false",
                                          "isset(",
                                          "empty(",
                                          "strlen(",
                                          "substr(",
                                          "str_replace(",
                                          "mysqli_query(",
                                          "SELECT",
                                          "FROM",
                                          "WHERE",
                                          "<!-- ",
                                          " -->",
                                          "<script>",
                                          "</script>",
                                          "<span>",
                                          "</span>",
                                          "=",
                                          "==",
                                          "!==",
                                          "&&",
                                          "||",
                                          "+",
                                          "-",
                                          "*",
                                          "/",
                                          ",",
                                          ".",
                                          "0",
                                          "1",
                                          "2",
                                          "10",
                                          "100",
                                          "user",
                                          "post",
                                          "title",
                                          "content",
                                          "options",
                                          "settings"};

// Source of all the random data here. Names, sizes, contents and signatures draw from one
// sequence, so an added, removed or reordered call changes everything generated after it, and
// results stop being comparable with earlier runs.
class Generator {
 public:
  explicit Generator(unsigned seed) : m_rng(seed) {}

  // Both ends are included, and `low` must not exceed `high`; callers passing `size() - 1`
  // therefore need a container that is not empty.
  std::size_t uniform(std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(m_rng);
  }

  // Appends random words until `size` is reached, then cuts the excess. The longest word has 15
  // characters plus a possible space, so the text overshoots by at most 15 bytes and the 32 spare
  // bytes rule out a reallocation.
  std::string text(std::size_t size) {
    std::string out;
    out.reserve(size + 32);
    while (out.size() < size) {
      out += k_words[uniform(0, k_words.size() - 1)];
      // One draw in three adds no space, so words also run together as they do in real markup and
      // code.
      out += uniform(0, 2) == 0 ? "" : " ";
    }
    // The cut may fall inside a word; what matters is that the result has exactly `size` bytes.
    out.resize(size);
    return out;
  }

  std::string binary(std::size_t size) {
    std::string out(size, '\0');
    for (char& c : out) {
      c = static_cast<char>(uniform(0, 255));
    }
    return out;
  }

  // A signature: printable bytes, one in a hundred with a zero byte inside.
  std::string code(std::size_t index) {
    // The spaces are placeholders. Each byte is then drawn from 33 to 126, which leaves the space
    // itself out.
    std::string out(uniform(12, 64), ' ');
    for (char& c : out) {
      c = static_cast<char>(uniform(33, 126));
    }
    // Indexes 0, 100, 200 and so on get the zero byte, which makes 100 of the default 10000. Its
    // position starts at 1, so the first byte stays printable; it may be the last one.
    if (index % 100 == 0) {
      out[uniform(1, out.size() - 1)] = '\0';
    }
    return out;
  }

  // File sizes of a hosting account: mostly small scripts and pages, some images, few large.
  std::int64_t size() {
    // The shares are 40% up to 4 KiB, 30% up to 32 KiB, 20% up to 200 KiB, 8% up to 1 MiB and 2%
    // up to 5 MiB. The first limit equals the one main() uses to count small files, so its printed
    // percentage should be near 40.
    const std::size_t bucket = uniform(0, 99);
    if (bucket < 40) {
      return static_cast<std::int64_t>(uniform(200, 4096));
    }
    if (bucket < 70) {
      return static_cast<std::int64_t>(uniform(4097, 32768));
    }
    if (bucket < 90) {
      return static_cast<std::int64_t>(uniform(32769, 204800));
    }
    if (bucket < 98) {
      return static_cast<std::int64_t>(uniform(204801, 1048576));
    }
    return static_cast<std::int64_t>(uniform(1048577, 5242880));
  }

 private:
  std::mt19937_64 m_rng;
};

// Repeated entries act as weights: .php fills 7 of the 20 places, .js 3, and the three image types
// one each. The divisor must stay equal to the table's length.
const char* extension_for(std::size_t bucket) {
  static const char* const k_extensions[] = {
      ".php", ".php", ".php",  ".php", ".php", ".js",  ".js",  ".html", ".css", ".jpg",
      ".png", ".txt", ".json", ".svg", ".php", ".gif", ".php", ".js",   ".xml", ".md"};
  return k_extensions[bucket % 20];
}

// Writes the files to disk and returns their descriptions in creation order. `signatures` must not
// be empty, because the one to plant is picked by index. An error ends the process, so a returned
// corpus is complete.
std::vector<CorpusFile> make_corpus(const Options& options,
                                    const std::vector<malware::Signature>& signatures,
                                    Generator& gen) {
  std::vector<CorpusFile> corpus;
  corpus.reserve(options.files);
  for (std::size_t i = 0; i < options.files; ++i) {
    // Each directory takes 200 files: file 199 goes to site000 and file 200 to site001. Creating a
    // directory that already exists is not an error.
    const std::string dir = fmt::format("{}/site{:03}", options.dir, i / 200);
    std::filesystem::create_directories(dir);
    const char* extension = extension_for(gen.uniform(0, 19));
    CorpusFile file{fmt::format("{}/file{:05}{}", dir, i, extension), gen.size(), {}};
    const bool image = std::string_view(extension) == ".jpg" ||
                       std::string_view(extension) == ".png" ||
                       std::string_view(extension) == ".gif";
    // Only what the engine can read is written; the rest of a large file is a hole.
    const auto written = static_cast<std::size_t>(std::min<std::int64_t>(file.size, 110000));
    // The 110000-byte limit is above the 102400-byte window, so a scan of a large file meets
    // generated content and not the hole. Images get random bytes in place of words.
    std::string content = image ? gen.binary(written) : gen.text(written);
    // About one file in 200 is chosen, so roughly 100 of the default 20000.
    if (gen.uniform(0, 199) == 0) {
      const auto& signature = signatures[gen.uniform(0, signatures.size() - 1)];
      if (signature.code.size() < content.size()) {
        // The highest offset at which the signature still ends inside both the content and the
        // window. With 110000 bytes of content and a 20-byte signature it is 102400 - 20 = 102380.
        const std::size_t limit =
            std::min(content.size(), malware::k_window_size) - signature.code.size();
        // Overwrites as many bytes as the signature has, so the content keeps its length.
        content.replace(gen.uniform(0, limit), signature.code.size(), signature.code);
        file.planted = signature.name;
      }
    }
    lib::Fd fd(::open(file.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // A short write counts as a failure. ftruncate comes last and extends the file from the
    // written part to its full size; for a file of at most 110000 bytes it changes nothing.
    if (!fd ||
        ::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        ::ftruncate(fd.get(), file.size) != 0) {
      fmt::print(stderr, "cannot write {}\n", file.path);
      std::exit(1);
    }
    corpus.push_back(std::move(file));
  }
  return corpus;
}

// open, read up to 102400 bytes, close: what any scan of the file costs at least.
std::size_t read_floor(const std::vector<CorpusFile>& corpus, std::vector<char>& buffer) {
  std::size_t total = 0;
  for (const auto& file : corpus) {
    lib::Fd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
    // One read per file, so `buffer` must hold at least k_window_size bytes. A failed read adds
    // nothing to the total.
    const ssize_t n = ::read(fd.get(), buffer.data(), malware::k_window_size);
    total += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  return total;
}

// The best of `runs` timings of `work`, in seconds.
template <typename Work>
double best_of(int runs, Work&& work) {
  // A start value above any real timing, so the first run replaces it. Keeping the minimum drops
  // runs slowed by other activity on the machine.
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

// Returns false for an unknown option or a zero count, and main() then prints the usage text.
bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Advances the loop's own index, so a value is not taken for an option on the next pass. With
    // nothing left it yields an empty string.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--files") {
      options.files = std::stoul(next());
    } else if (arg == "--signatures") {
      options.signatures = std::stoul(next());
    } else if (arg == "--loop-sample") {
      options.loop_sample = std::stoul(next());
    } else if (arg == "--dir") {
      options.dir = next();
    } else if (arg == "--keep") {
      options.keep = true;
    } else {
      return false;
    }
  }
  return options.files > 0 && options.signatures > 0 && options.loop_sample > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    fmt::print(stderr,
               "usage: torvelund_bench_engine [--files N] [--signatures M] [--loop-sample K] "
               "[--dir DIR] [--keep]\n");
    return 2;
  }
  if (options.dir.empty()) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "torvelund-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and `pattern`
    // afterwards holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) {
      fmt::print(stderr, "cannot create a directory under {}\n",
                 std::filesystem::temp_directory_path().string());
      return 1;
    }
    options.dir = pattern;
  }
  // The fixed seed makes runs with the same options draw the same signatures and files.
  Generator gen(20240601);

  // The signatures and the corpus.
  std::vector<malware::Signature> signatures;
  // Signatures come before the corpus, since the files have some of them planted.
  for (std::size_t i = 0; i < options.signatures; ++i) {
    signatures.push_back({fmt::format("Bench.Sig.{}", i), gen.code(i)});
  }
  auto start = Clock::now();
  const std::vector<CorpusFile> corpus = make_corpus(options, signatures, gen);
  std::int64_t bytes = 0;
  std::int64_t window_bytes = 0;
  std::size_t planted = 0;
  std::size_t small = 0;
  for (const auto& file : corpus) {
    // Holes count here, so the total can be far more than the disk space used.
    bytes += file.size;
    window_bytes += std::min<std::int64_t>(file.size, malware::k_window_size);
    planted += file.planted.empty() ? 0 : 1;
    small += file.size <= 4096 ? 1 : 0;
  }
  fmt::print(
      "corpus: {} files in {}, {:.2f} GiB ({:.2f} GiB within the 100 KiB windows), "
      "{:.0f}% of at most 4 KiB, {} with a planted signature; made in {:.1f} s\n",
      corpus.size(), options.dir, static_cast<double>(bytes) / (1 << 30),
      static_cast<double>(window_bytes) / (1 << 30),
      100.0 * static_cast<double>(small) / static_cast<double>(corpus.size()), planted,
      seconds_since(start));
  fmt::print("signatures: {} random literals of 12 to 64 bytes, 1 in 100 holding a zero byte\n",
             signatures.size());

  // The one-time build, then the cache round trip that spares later processes the build.
  const std::string cache_dir = options.dir + "/matcher-cache";
  // This engine may write the cache, so its prepare() must run before the second engine, which is
  // denied writes, is timed loading from the same directory.
  const malware::Engine engine(
      signatures, {}, {},
      malware::MatcherCache(cache_dir, ::geteuid(), ::getegid(), malware::CacheWrites::allowed));
  start = Clock::now();
  engine.prepare();
  fmt::print("matcher build (one time, compile and cache write): {:.3f} s\n", seconds_since(start));
  const malware::Engine cached(
      signatures, {}, {},
      malware::MatcherCache(cache_dir, ::geteuid(), ::getegid(), malware::CacheWrites::denied));
  start = Clock::now();
  cached.prepare();
  fmt::print("matcher load from the cache (a later process): {:.3f} s\n", seconds_since(start));

  // Files in the page cache for every measurement.
  std::vector<char> buffer(malware::k_window_size);
  // An untimed pass that brings the windows into the page cache; without it the first timed run
  // could include disk reads.
  read_floor(corpus, buffer);

  const double n = static_cast<double>(corpus.size());
  const double floor = best_of(3, [&] { read_floor(corpus, buffer); });
  fmt::print("read floor (open, read up to 102400 bytes, close): {:.0f} files/s ({:.1f} us/file)\n",
             n / floor, 1e6 * floor / n);

  // The loop on an evenly spread sample: every file costs a search per signature.
  std::vector<std::string> codes;
  // Keeps the order of `signatures`, so an index found by the loop also selects the signature's
  // name.
  for (const auto& s : signatures) {
    codes.push_back(s.code);
  }
  const std::vector<bool> reportable(codes.size(), true);
  // 20000 files and a sample of 200 give a step of 100. With fewer files than the sample size the
  // division gives 0, and the step is raised to 1 so that the loop advances.
  const std::size_t step = std::max<std::size_t>(1, corpus.size() / options.loop_sample);
  std::size_t sampled = 0;
  std::size_t agree = 0;
  start = Clock::now();
  std::vector<std::string> loop_names;
  for (std::size_t i = 0; i < corpus.size() && sampled < options.loop_sample;
       i += step, ++sampled) {
    // The whole window is searched whatever the file's length, so a shorter file is followed by
    // zero bytes.
    std::string window(malware::k_window_size, '\0');
    lib::Fd fd(::open(corpus[i].path.c_str(), O_RDONLY | O_CLOEXEC));
    const ssize_t got = ::read(fd.get(), window.data(), window.size());
    const auto hit =
        got > 0 ? reference::list_order_find(codes, reportable, window) : reference::ListOrderHit{};
    // An empty name records that nothing matched, and keeps `loop_names` at one entry per sampled
    // file.
    loop_names.push_back(hit.first ? signatures[*hit.first].name : "");
  }
  const double loop = seconds_since(start);
  const double loop_per_file = loop / static_cast<double>(sampled);
  fmt::print("list-order loop (sample of {} files): {:.1f} files/s ({:.0f} us/file)\n", sampled,
             1.0 / loop_per_file, 1e6 * loop_per_file);

  std::size_t found = 0;
  const double scan = best_of(3, [&] {
    // Reset on each run, so the printed number is the count of one pass and not the sum of three.
    found = 0;
    for (const auto& file : corpus) {
      found += engine.ScanFile(file.path).empty() ? 0 : 1;
    }
  });
  fmt::print(
      "engine (Engine::ScanFile, build excluded): {:.0f} files/s ({:.1f} us/file), {} detections\n",
      n / scan, 1e6 * scan / n, found);

  // Visits the same files as the loop by repeating its step: entry k belongs to file k * step. It
  // is kept out of the timed sections.
  for (std::size_t k = 0, i = 0; k < loop_names.size(); ++k, i += step) {
    const std::string name = engine.ScanFile(corpus[i].path);
    // Two empty names agree as well. A name ending in .ptrn is also accepted where the loop found
    // nothing, as the loop searches only the literal codes.
    agree += (name == loop_names[k] || (loop_names[k].empty() && name.ends_with(".ptrn"))) ? 1 : 0;
  }
  // Both sides are seconds per file: 0.02 s in the loop against 0.00002 s in the engine would
  // print 1000.
  fmt::print(
      "engine vs loop: {:.0f} times faster per file; same signature on {} of {} sampled files\n",
      loop_per_file / (scan / n), agree, sampled);
  fmt::print("engine vs read floor: {:.2f} times the time per file\n", scan / floor);

  // The error_code overload does not throw on a failed removal, so that leaves the exit status at
  // 0.
  if (!options.keep) {
    std::error_code ignored;
    std::filesystem::remove_all(options.dir, ignored);
  }
  return 0;
}

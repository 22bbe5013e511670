// torvelund_bench_verdict_cache: what root's verdict cache costs a scan at its full bound, beside
// what it saves.
//
//   torvelund_bench_verdict_cache [--entries N] [--file-size BYTES]
//
// In a private directory: records N keys judged clean (default 1,000,000, the default bound), as
// the first night with the cache does; opens the cache again (the check of the whole database
// and the load of every key into memory) and looks every key up, as the next night does, and
// records them all as used; then records N new keys into the full cache, which drops the N old
// ones. Beside each figure: the SHA-256 of N files of BYTES bytes (default 30,000, a typical PHP
// file) measured here, the least a scan that takes no verdict from the cache spends on those
// files before any engine reads them. Also the memory the loaded keys take, the database's size
// and the digest of the scan's inputs on this machine's installation. Run pinned to the cores
// you are given (taskset -c 0,1 on the two-core machine).

#include "sharing/verdict_cache.hpp"
#include <malloc.h>

#include "lib/files.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The bytes of the heap in use.
std::size_t heap_bytes() {
  return ::mallinfo2().uordblks;
}

// Keys as a scan makes them: a content's SHA-256, its size and what the path adds.
std::vector<std::string> make_keys(std::size_t count, std::size_t first) {
  std::vector<std::string> keys;
  keys.reserve(count);
  for (std::size_t i = first; i < first + count; ++i) {
    keys.push_back(lib::sha256_hex(std::to_string(i)) + " " + std::to_string(1000 + i % 50000) +
                   " php");
  }
  return keys;
}

void print(const char* what, double seconds, double compared) {
  fmt::print("{:<58} {:8.3f} s   hashing the same files: {:8.3f} s ({:.1f}%)\n", what, seconds,
             compared, 100.0 * seconds / compared);
}

int fail(const std::string& message) {
  fmt::print(stderr, "{}\n", message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t entries = 1000000;
  std::size_t file_size = 30000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--entries") {
      entries = std::stoul(argv[i + 1]);
    } else if (flag == "--file-size") {
      file_size = std::stoul(argv[i + 1]);
    }
  }
  std::string pattern = "/var/tmp/torvelund-verdict-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("mkdtemp failed");
  }
  const std::string directory = pattern;
  const std::string path = directory + "/cache/verdicts.db";
  const auto limit = static_cast<std::int64_t>(entries);
  fmt::print("{} keys, files of {} bytes\n", entries, file_size);

  // What the cache is compared with: hashing the contents it lets a scan skip, from memory.
  const std::string content(file_size, 'x');
  auto start = Clock::now();
  lib::Sha256 total;
  for (std::size_t i = 0; i < entries; ++i) {
    total.update(lib::sha256_hex(content));
  }
  const double hashing = seconds_since(start);
  fmt::print("{:<58} {:8.3f} s\n", "SHA-256 of every file", hashing);

  const std::vector<std::string> keys = make_keys(entries, 0);
  int status = 0;
  {
    start = Clock::now();
    auto cache = sharing::VerdictCache::open(path, "digest", limit);
    if (!cache) {
      return fail(cache.error().message());
    }
    if (auto recorded = cache->record(keys, {}); !recorded) {
      return fail(recorded.error().message());
    }
    print("first night: open an empty cache, record every key", seconds_since(start), hashing);
  }
  fmt::print("{:<58} {:8.1f} MiB\n", "database size",
             static_cast<double>(std::filesystem::file_size(path)) / (1 << 20));
  {
    const std::size_t before = heap_bytes();
    start = Clock::now();
    auto cache = sharing::VerdictCache::open(path, "digest", limit);
    if (!cache) {
      return fail(cache.error().message());
    }
    const double opened = seconds_since(start);
    const std::size_t after = heap_bytes();
    print("next night: open (check the database, load every key)", opened, hashing);
    fmt::print("{:<58} {:8.1f} MiB for {} keys\n", "memory of the loaded keys",
               static_cast<double>(after - before) / (1 << 20), cache->size());
    start = Clock::now();
    std::size_t hits = 0;
    for (const std::string& key : keys) {
      hits += cache->clean(key) ? 1 : 0;
    }
    print("next night: look every key up", seconds_since(start), hashing);
    if (hits != entries) {
      status = fail(fmt::format("only {} of {} keys found", hits, entries));
    }
    start = Clock::now();
    if (auto recorded = cache->record({}, keys); !recorded) {
      return fail(recorded.error().message());
    }
    print("next night: record every key as used", seconds_since(start), hashing);

    start = Clock::now();
    if (auto recorded = cache->record(make_keys(entries, entries), {}); !recorded) {
      return fail(recorded.error().message());
    }
    print("full cache: record as many new keys, drop the old", seconds_since(start), hashing);
    if (cache->size() != limit || cache->clean(keys.front())) {
      status = fail("the bound did not drop the oldest keys");
    }
  }

  config::Environment env = config::initial_environment(config::Layout::system());
  start = Clock::now();
  auto digest = sharing::inputs_digest(env);
  fmt::print("{:<58} {:8.3f} s   ({})\n", "digest of this installation's inputs",
             seconds_since(start), digest ? "ok" : digest.error().message());
  std::filesystem::remove_all(directory);
  return status;
}

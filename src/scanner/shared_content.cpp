#include "scanner/shared_content.hpp"

#include <time.h>

#include "lib/fd.hpp"
#include "lib/files.hpp"
#include "lib/interrupt.hpp"
#include "lib/safe_path.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace scanner {

namespace {

// Files handed to one hashing thread at a time: the walk lists a directory's files together, and
// a thread opens the files of one directory through one descriptor of it.
constexpr std::size_t k_chunk = 64;

// How long a file's change time must have passed when it is hashed for its identity to vouch for
// its bytes later: longer than any file system's timestamp granularity, so that no write after the
// hashing can leave the change time as it was.
constexpr std::int64_t k_settled_ns = 2'000'000'000;

std::int64_t now_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The identity of the file at `path` now, not following a link in its last component; nothing
// when it has gone or is no longer a regular file.
std::optional<FileIdentity> identity_now(const std::string& path) {
  struct stat st {};
  if (::lstat(lib::safe_path::listed_path(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return FileIdentity::of(st);
}

}  // namespace

void ContentSharing::hash_entry(const ScanContext& ctx, Entry& entry,
                                lib::safe_path::FileOpener& opener,
                                const sharing::VerdictCache* cache, std::int64_t settled_before,
                                sharing::VerdictCache::Hashed& read, const ScanOpen& scan_open,
                                const std::function<bool(const std::string&)>& first_to_scan) {
  const std::int64_t max_size =
      std::max<std::int64_t>(ctx.env.deployment.scan_max_file_size, malware::k_max_file_size);
  const lib::Fd fd = opener.open(lib::safe_path::listed_path(entry.path));
  struct stat before {};
  if (!fd || ::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode) ||
      before.st_size > max_size) {
    return;
  }
  const FileIdentity identity = FileIdentity::of(before);
  std::optional<std::string> digest =
      cache != nullptr ? cache->content_digest(identity) : std::nullopt;
  if (!digest) {
    digest = lib::sha256_of_descriptor(fd.get());
    struct stat after {};
    if (digest->empty() || ::fstat(fd.get(), &after) != 0 || FileIdentity::of(after) != identity) {
      return;
    }
    if (identity.ctime_ns < settled_before) {
      read.emplace_back(identity, *digest);
    }
  }
  entry.identity = identity;
  std::string key = *digest + ":" + std::to_string(before.st_size) + ":" +
                    lib::sha256_hex(ctx.engine.path_inputs(entry.path, before));
  if (scan_open && first_to_scan(key)) {
    entry.scanned = scan_open(entry.path, fd.get());
    struct stat scanned {};
    entry.scanned_as_hashed =
        entry.scanned && ::fstat(fd.get(), &scanned) == 0 && FileIdentity::of(scanned) == identity;
  }
  entry.key = std::move(key);
}

ContentSharing::ContentSharing(const ScanContext& ctx, std::vector<std::string> paths,
                               const sharing::VerdictCache* cache, unsigned workers,
                               const ScanOpen& scan_open) {
  const auto cached_clean = [cache](std::string_view key) {
    return cache != nullptr && cache->clean(key);
  };
  m_entries.resize(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    m_entries[i].path = std::move(paths[i]);
  }
  // Each file is opened once, the way the engines open it, and hashed through that descriptor; a
  // file that changes while it is hashed is left to be scanned on its own.
  if (ctx.progress != nullptr) {
    ctx.progress->start("Hashing", static_cast<std::int64_t>(m_entries.size()));
  }
  const std::int64_t settled_before = now_ns() - k_settled_ns;
  std::atomic<std::size_t> next = 0;
  // The keys seen so far, for the scans through scan_open: one per content; and the files read.
  std::mutex mutex;
  std::unordered_set<std::string> seen;
  const std::function<bool(const std::string&)> first_to_scan = [&](const std::string& key) {
    std::lock_guard lock(mutex);
    return seen.insert(key).second && !cached_clean(key);
  };
  auto hash = [&] {
    lib::safe_path::FileOpener opener;
    sharing::VerdictCache::Hashed read;
    for (std::size_t start = next.fetch_add(k_chunk);
         start < m_entries.size() && !lib::interrupt::requested();
         start = next.fetch_add(k_chunk)) {
      const std::size_t end = std::min(m_entries.size(), start + k_chunk);
      if (ctx.progress != nullptr) {
        ctx.progress->advance(static_cast<std::int64_t>(end - start));
      }
      for (std::size_t i = start; i < end; ++i) {
        hash_entry(ctx, m_entries[i], opener, cache, settled_before, read, scan_open,
                   first_to_scan);
      }
    }
    std::lock_guard lock(mutex);
    m_hashed.insert(m_hashed.end(), read.begin(), read.end());
  };
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < std::max(1U, workers); ++i) {
    threads.emplace_back(hash);
  }
  for (auto& thread : threads) {
    thread.join();
  }

  // Groups in list order; a group one of whose files was scanned through its descriptor has
  // that file first, and nothing of it is left to scan.
  std::unordered_map<std::string_view, std::size_t> group_of;
  std::vector<std::size_t> group_index(m_entries.size());
  for (std::size_t i = 0; i < m_entries.size(); ++i) {
    if (m_entries[i].key.empty()) {
      continue;
    }
    auto [found, added] = group_of.try_emplace(m_entries[i].key, m_groups.size());
    if (added) {
      m_groups.emplace_back();
    }
    group_index[i] = found->second;
    m_groups[found->second].members.push_back(i);
  }
  for (Group& group : m_groups) {
    std::vector<std::size_t>& members = group.members;
    group.cached = cached_clean(m_entries[members.front()].key);
    if (group.cached) {
      m_from_cache += static_cast<std::int64_t>(members.size());
      continue;
    }
    auto scanned = std::find_if(members.begin(), members.end(),
                                [this](std::size_t i) { return m_entries[i].scanned.has_value(); });
    if (scanned != members.end()) {
      std::iter_swap(members.begin(), scanned);
    }
  }
  for (std::size_t i = 0; i < m_entries.size(); ++i) {
    if (m_entries[i].key.empty()) {
      m_to_scan.push_back(m_entries[i].path);
      continue;
    }
    const Group& group = m_groups[group_index[i]];
    const Entry& first = m_entries[group.members.front()];
    if (!group.cached && !first.scanned && group.members.front() == i) {
      m_to_scan.push_back(first.path);
    }
  }
}

ContentSharing::Outcome ContentSharing::resolve(
    const std::function<SharedVerdict(const std::string&)>& verdict_of,
    const std::function<void(const std::string&, const SharedVerdict&)>& take) const {
  Outcome outcome;
  for (const Group& group : m_groups) {
    const Entry& first = m_entries[group.members.front()];
    if (group.cached) {
      outcome.used.push_back(first.key);
      continue;
    }
    // The verdict is on the bytes hashed only if the file the engines read is the one hashed,
    // unchanged: the descriptor scanned had not changed once scanned, or the file at the path
    // scanned is still the one hashed.
    const SharedVerdict verdict = first.scanned ? *first.scanned : verdict_of(first.path);
    const bool as_hashed =
        first.scanned ? first.scanned_as_hashed : identity_now(first.path) == first.identity;
    const bool shareable = as_hashed && verdict.kind != SharedVerdict::Kind::not_examined;
    if (shareable && verdict.kind == SharedVerdict::Kind::clean) {
      outcome.judged.push_back(first.key);
    }
    for (std::size_t k = 1; k < group.members.size(); ++k) {
      const Entry& copy = m_entries[group.members[k]];
      if (shareable && identity_now(copy.path) == copy.identity) {
        take(copy.path, verdict);
        ++outcome.shared;
      } else {
        outcome.rescan.push_back(copy.path);
      }
    }
  }
  return outcome;
}

}  // namespace scanner

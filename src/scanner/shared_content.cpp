#include "scanner/shared_content.hpp"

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

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::string full_path(const std::string& path) {
  return path.starts_with('/') ? path : lib::safe_path::anchored(path);
}

// The identity of the file at `path` now, not following a link in its last component; nothing
// when it has gone or is no longer a regular file.
std::optional<FileIdentity> identity_now(const std::string& path) {
  struct stat st {};
  if (::lstat(full_path(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return FileIdentity::of(st);
}

}  // namespace

FileIdentity FileIdentity::of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_ctim), nanoseconds(st.st_mtim)};
}

ContentSharing::ContentSharing(const ScanContext& ctx, std::vector<std::string> paths,
                               const std::function<bool(std::string_view)>& cached_clean,
                               unsigned workers, const ScanOpen& scan_open) {
  m_entries.resize(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    m_entries[i].path = std::move(paths[i]);
  }
  const std::int64_t max_size =
      std::max<std::int64_t>(ctx.env.deployment.scan_max_file_size, malware::k_max_file_size);

  // Each file is opened once, the way the engines open it, and hashed through that descriptor; a
  // file that changes while it is hashed is left to be scanned on its own.
  if (ctx.progress != nullptr) {
    ctx.progress->start("Hashing", static_cast<std::int64_t>(m_entries.size()));
  }
  std::atomic<std::size_t> next = 0;
  // The keys seen so far, for the scans through scan_open: one per content.
  std::mutex seen_mutex;
  std::unordered_set<std::string> seen;
  auto hash = [&] {
    for (std::size_t i = next++; i < m_entries.size() && !lib::interrupt::requested(); i = next++) {
      Entry& entry = m_entries[i];
      if (ctx.progress != nullptr) {
        ctx.progress->advance();
      }
      const lib::Fd fd = lib::safe_path::open_regular_file(full_path(entry.path));
      struct stat before {};
      if (!fd || ::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode) ||
          before.st_size > max_size) {
        continue;
      }
      const std::string digest = lib::sha256_of_descriptor(fd.get());
      struct stat after {};
      if (digest.empty() || ::fstat(fd.get(), &after) != 0 ||
          FileIdentity::of(after) != FileIdentity::of(before)) {
        continue;
      }
      entry.identity = FileIdentity::of(before);
      std::string key = digest + ":" + std::to_string(before.st_size) + ":" +
                        lib::sha256_hex(ctx.engine.path_inputs(entry.path, before));
      if (scan_open) {
        bool first = false;
        {
          std::lock_guard lock(seen_mutex);
          first = seen.insert(key).second;
        }
        if (first && !(cached_clean && cached_clean(key))) {
          entry.scanned = scan_open(entry.path, fd.get());
          struct stat scanned {};
          entry.scanned_as_hashed = entry.scanned && ::fstat(fd.get(), &scanned) == 0 &&
                                    FileIdentity::of(scanned) == FileIdentity::of(before);
        }
      }
      entry.key = std::move(key);
    }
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
    group.cached = cached_clean && cached_clean(m_entries[members.front()].key);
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

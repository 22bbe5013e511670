#include "yara/rule_set.hpp"

#include "lib/cache_file.hpp"
#include "lib/fd.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/mapped_file.hpp"
#include "lib/printable.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace yara {

namespace {

// What the cache file holds: YARA rules compiled from the rules directory.
constexpr std::string_view k_tag = "torvelund-yara-rules 1";
constexpr std::string_view k_cache_name = "yara-rules.cache";
// A rule file larger than this is not read.
constexpr off_t k_max_rule_file = 64LL * 1024 * 1024;

bool has_rule_name(std::string_view name) {
  if (name.starts_with("torvelund-")) {
    return name.size() > 14 && name.ends_with(".yar");
  }
  if (name.starts_with("custom-")) {
    return (name.size() > 11 && name.ends_with(".yar")) ||
           (name.size() > 12 && name.ends_with(".yara"));
  }
  return false;
}

std::string without_extension(const std::string& name) {
  return name.substr(0, name.rfind('.'));
}

// The text of the rule file `name` in `directory`, never through a link.
lib::Result<std::string> read_rule_file(const std::string& directory, const std::string& name) {
  const std::string path = directory + "/" + name;
  lib::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    return lib::errno_error("open " + path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return lib::errno_error("stat " + path, errno);
  }
  if (!S_ISREG(st.st_mode) || st.st_size > k_max_rule_file) {
    return lib::Error(path + ": not a regular file of at most 64 MiB");
  }
  if (st.st_size == 0) {
    return std::string();
  }
  auto mapped = lib::MappedFile::map(fd.get(), static_cast<std::size_t>(st.st_size), path);
  if (!mapped) {
    return mapped.error();
  }
  return std::string(mapped->view());
}

// The cache's key: the library and every rule file's name and content.
std::string key_of(const std::vector<std::pair<std::string, std::string>>& files) {
  lib::Sha256 digest;
  digest.update(std::string(k_tag) + "\n" + library_version() + "\n");
  for (const auto& [name, text] : files) {
    digest.update(name + "\n" + std::to_string(text.size()) + "\n");
    digest.update(text);
  }
  return digest.hex_digest();
}

// One line of the payload's head; a message never holds a line end.
std::string one_line(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return text;
}

// The payload: "loaded NAME" and "failed NAME<TAB>MESSAGE" lines, an empty line, then the rules.
std::string encode_payload(const std::vector<std::string>& files,
                           const std::vector<FileProblem>& problems, const std::string& saved) {
  std::string head;
  for (const auto& file : files) {
    head += "loaded " + file + "\n";
  }
  for (const auto& problem : problems) {
    head += "failed " + problem.file + "\t" + one_line(problem.message) + "\n";
  }
  return head + "\n" + saved;
}

}  // namespace

std::set<std::string> variables_named(std::string_view text, const std::set<std::string>& names) {
  std::set<std::string> found;
  auto word_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/' && (i == 0 || text[i - 1] != '\\')) {
      i = std::min(text.size(), text.find('\n', i));
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const std::size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else if (c == '"') {
      for (++i; i < text.size() && text[i] != '"' && text[i] != '\n'; ++i) {
        if (text[i] == '\\') {
          ++i;
        }
      }
      ++i;
    } else if (word_char(c)) {
      const std::size_t start = i;
      while (i < text.size() && word_char(text[i])) {
        ++i;
      }
      const char before = start > 0 ? text[start - 1] : ' ';
      const std::string word(text.substr(start, i - start));
      if (before != '$' && before != '#' && before != '@' && before != '!' && names.count(word)) {
        found.insert(word);
      }
    } else {
      ++i;
    }
  }
  return found;
}

std::vector<std::string> rule_file_names(const std::string& rules_dir) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(rules_dir.c_str());
  if (dir == nullptr) {
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    struct stat st {};
    if (has_rule_name(name) &&
        ::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      names.push_back(name);
    }
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::unique_ptr<RuleSet> RuleSet::load(const Place& place) {
  auto set = std::make_unique<RuleSet>();
  const std::string cache_path = place.cache_dir + "/" + std::string(k_cache_name);
  if (::access(place.rules_dir.c_str(), R_OK | X_OK) != 0) {
    set->m_unavailable = "cannot read " + place.rules_dir + ": " + std::strerror(errno);
    LOG_DEBUG("Scanning without YARA rules: ", set->m_unavailable);
    return set;
  }
  const std::vector<std::string> names = rule_file_names(place.rules_dir);
  if (names.empty()) {
    return set;
  }

  std::optional<std::string> key;
  std::vector<std::pair<std::string, std::string>> texts;
  if (place.writer) {
    for (const auto& name : names) {
      auto text = read_rule_file(place.rules_dir, name);
      if (!text) {
        set->m_problems.push_back({name, text.error().message()});
        continue;
      }
      texts.emplace_back(name, std::move(*text));
    }
    key = key_of(texts);
  }

  // What root stored, when it was made from these very files (for root) or at all (for the
  // others, which take root's rules as they are rather than none).
  if (auto cached = lib::load_cache_file(place.cache_dir, cache_path, 0, k_tag, key)) {
    const std::string_view payload = cached->payload;
    const std::size_t end = payload.starts_with("\n") ? 0 : payload.find("\n\n");
    if (end != std::string_view::npos) {
      if (auto rules = CompiledRules::load(payload.substr(end + (end == 0 ? 1 : 2)))) {
        std::string_view head = payload.substr(0, end);
        while (!head.empty()) {
          const std::size_t line_end = head.find('\n');
          const std::string_view line = head.substr(0, line_end);
          head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 1);
          if (line.starts_with("loaded ")) {
            set->m_files.emplace_back(line.substr(7));
          } else if (line.starts_with("failed ")) {
            const std::string_view rest = line.substr(7);
            const std::size_t tab = rest.find('\t');
            set->m_problems.push_back(
                {std::string(rest.substr(0, tab)), tab == std::string_view::npos
                                                       ? std::string()
                                                       : std::string(rest.substr(tab + 1))});
          }
        }
        set->adopt(std::move(*rules));
        return set;
      } else {
        LOG_DEBUG("YARA rule cache ignored: ", rules.error());
      }
    }
  } else if (!place.writer) {
    set->m_unavailable = "no compiled rules from root: " + cached.error().message();
    LOG_DEBUG("Scanning without YARA rules: ", set->m_unavailable);
    return set;
  } else {
    LOG_DEBUG("YARA rule cache not used: ", cached.error());
  }
  if (!place.writer) {
    set->m_unavailable = "the compiled rules cannot be loaded";
    return set;
  }

  // Root compiles: each file alone first, then the good ones together.
  std::vector<Source> good;
  for (const auto& [name, text] : texts) {
    Source source{without_extension(name), text};
    const std::vector<std::string> errors = CompiledRules::check(source);
    if (errors.empty()) {
      good.push_back(std::move(source));
      set->m_files.push_back(name);
      continue;
    }
    for (const auto& error : errors) {
      LOG_ERROR("YARA rule file ", place.rules_dir, "/", name, " not loaded: ", error);
    }
    set->m_problems.push_back({name, errors.front()});
  }
  if (good.empty()) {
    return set;
  }
  auto rules = CompiledRules::compile(good);
  if (!rules) {
    LOG_ERROR("YARA rules not loaded: ", rules.error());
    set->m_unavailable = rules.error().message();
    set->m_files.clear();
    return set;
  }
  if (auto saved = rules->save()) {
    const lib::Status stored =
        lib::store_cache_file(place.cache_dir, cache_path, k_tag, *key,
                              encode_payload(set->m_files, set->m_problems, *saved), place.readers);
    if (!stored) {
      LOG_WARN("YARA rule cache not written: ", stored.error());
    }
  } else {
    LOG_WARN("YARA rule cache not written: ", saved.error());
  }
  set->adopt(std::move(*rules));
  return set;
}

void RuleSet::adopt(CompiledRules rules) {
  m_rules.emplace(std::move(rules));
  m_factors = m_rules->factors();
  if (m_factors) {
    m_without_strings.emplace(m_rules->without_strings());
  }
  m_rule_count = m_rules->rule_names().size();
}

std::vector<std::string> RuleSet::rule_names() const {
  return m_rules ? m_rules->rule_names() : std::vector<std::string>{};
}

std::string file_type(std::string_view data, std::string_view extension) {
  struct Magic {
    std::string_view bytes;
    const char* type;
  };
  static constexpr std::array<Magic, 10> k_magic = {{
      {"\x7f"
       "ELF",
       "elf"},
      {"MZ", "pe"},
      {"PK\x03\x04", "zip"},
      {"\x1f\x8b", "gzip"},
      {"GIF8", "image"},
      {"\x89PNG", "image"},
      {"\xff\xd8\xff", "image"},
      {"%PDF", "pdf"},
      {"#!", "script"},
      {"\xca\xfe\xba\xbe", "binary"},
  }};
  for (const Magic& magic : k_magic) {
    if (data.starts_with(magic.bytes)) {
      return magic.type;
    }
  }
  const std::string_view head = data.substr(0, 102400);
  if (head.find("<?php") != std::string_view::npos || head.find("<?=") != std::string_view::npos) {
    return "php";
  }
  if (extension == ".js") {
    return "js";
  }
  if (extension == ".htm" || extension == ".html") {
    return "html";
  }
  return data.substr(0, 8192).find('\0') == std::string_view::npos ? "text" : "binary";
}

Externals RuleSet::externals_for(const std::string& path, const struct stat& st,
                                 std::string_view data) const {
  Externals externals;
  externals.filepath = path;
  const std::size_t slash = path.rfind('/');
  externals.filename = slash == std::string::npos ? path : path.substr(slash + 1);
  if (const std::size_t dot = externals.filename.rfind('.'); dot != std::string::npos && dot != 0) {
    externals.extension = externals.filename.substr(dot);
    std::transform(externals.extension.begin(), externals.extension.end(),
                   externals.extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  externals.filetype = file_type(data, externals.extension);
  {
    std::lock_guard lock(m_owners_mutex);
    auto found = m_owners.find(st.st_uid);
    if (found == m_owners.end()) {
      struct passwd entry {};
      struct passwd* result = nullptr;
      std::array<char, 4096> buffer{};
      std::string name = std::to_string(st.st_uid);
      if (::getpwuid_r(st.st_uid, &entry, buffer.data(), buffer.size(), &result) == 0 &&
          result != nullptr) {
        name = result->pw_name;
      }
      found = m_owners.emplace(st.st_uid, std::move(name)).first;
    }
    externals.owner = found->second;
  }
  return externals;
}

std::string RuleSet::detect(std::string_view data, const std::string& path, const struct stat& st,
                            Strings strings) const {
  if (!m_rules) {
    return {};
  }
  // Where no string can match, the conditions alone are evaluated; in an executable, whose entry
  // point libyara reads as it searches, by rules whose search finds nothing.
  const bool searched = strings == Strings::searched || !m_without_strings;
  const bool executable = CompiledRules::has_entry_point(data);
  const CompiledRules& rules = searched || !executable ? *m_rules : *m_without_strings;
  auto result = rules.scan(data, externals_for(path, st, data), k_scan_timeout_seconds, false,
                           searched || executable ? CompiledRules::Reading::strings_and_conditions
                                                  : CompiledRules::Reading::conditions);
  if (!result) {
    LOG_WARN("YARA could not scan ", lib::printable(path), ": ", result.error());
    return {};
  }
  if (result->timed_out) {
    LOG_WARN("YARA scan of ", lib::printable(path), " stopped after ", k_scan_timeout_seconds,
             " s (time-out); its rules matched only so far");
  }
  if (result->matches.empty()) {
    return {};
  }
  const Match& first = result->matches.front();
  return std::string(k_name_prefix) + first.name_space + "." + first.rule;
}

lib::Result<ScanResult> RuleSet::explain(std::string_view data, const std::string& path,
                                         const struct stat& st) const {
  if (!m_rules) {
    return ScanResult{};
  }
  return m_rules->scan(data, externals_for(path, st, data), k_scan_timeout_seconds, true);
}

}  // namespace yara

#include "scanner/product_dirs.hpp"

#include "lib/accounts.hpp"

#include <algorithm>
#include <memory>
#include <string_view>

namespace scanner {

namespace {

std::string_view base_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return ".";
  }
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

bool same_directory(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

ProductDirectories::ProductDirectories(const config::Environment& env) {
  const config::Layout& layout = env.layout;
  for (const std::string& path :
       {parent_of(layout.quarantine_scans_dir), layout.tmp_dir, layout.reports_fallback_dir,
        env.reports_dir, env.tmp_dir, env.quarantine_dir}) {
    struct stat st {};
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      m_fixed.emplace_back(st.st_dev, st.st_ino);
    }
  }
}

bool ProductDirectories::holds(const std::string& path, const struct stat& st) const {
  if (std::find(m_fixed.begin(), m_fixed.end(), std::pair(st.st_dev, st.st_ino)) != m_fixed.end()) {
    return true;
  }
  const std::string_view name = base_name(path);
  if (name != ".quarantine" && name != "reports" && name != "tmp") {
    return false;
  }
  const std::string own = parent_of(path);
  if (base_name(own) != ".torvelund") {
    return false;
  }
  struct stat own_st {};
  struct stat home_st {};
  struct stat above_st {};
  if (::lstat(own.c_str(), &own_st) != 0 || !S_ISDIR(own_st.st_mode) ||
      own_st.st_uid != st.st_uid) {
    return false;
  }
  const auto owner = lib::find_user(own_st.st_uid);
  return owner && ::stat(owner->home.c_str(), &home_st) == 0 &&
         ::lstat(parent_of(own).c_str(), &above_st) == 0 && same_directory(home_st, above_st);
}

bool ProductDirectories::contains(const std::string& path) const {
  for (std::string directory = parent_of(path); directory != "/" && directory != ".";
       directory = parent_of(directory)) {
    struct stat st {};
    if (::lstat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && holds(directory, st)) {
      return true;
    }
  }
  return false;
}

lib::DirectorySkip ProductDirectories::skip() const {
  return [self = std::make_shared<const ProductDirectories>(*this)](
             const std::string& path, const struct stat& st) { return self->holds(path, st); };
}

}  // namespace scanner

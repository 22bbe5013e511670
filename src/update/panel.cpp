/*
 * Probes the configured panel directories in a fixed order and reports the first that stat finds,
 * so the result reflects presence, not contents.
 */
#include "update/panel.hpp"

#include <sys/stat.h>

namespace update {

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Panel detect_interface_panel(const config::Layout& layout) {
  if (exists(layout.cpanel_dir)) {
    return Panel::cpanel;
  }
  if (exists(layout.directadmin_dir)) {
    return Panel::directadmin;
  }
  return Panel::none;
}

}  // namespace update

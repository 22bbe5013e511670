/*
 * Finds out which hosting panels are installed and lists the web directories to search for the
 * chosen one. detect_panels turns path tests into flags, and two functions reduce these to a
 * single panel with different priorities. web_directories then maps a panel to directories, by
 * shell pattern, from cPanel's domain list or from the layout's defaults, and reports failure in
 * the status beside the list.
 */
#include "cp/panel.hpp"

#include <glob.h>

#include "lib/files.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace cp {

namespace {

// The paths matching the shell pattern `pattern`, sorted, as `ls -1d PATTERN` lists them.
WebDirectories matching(const std::string& pattern) {
  WebDirectories found;
  glob_t matches{};
  const int rc = ::glob(pattern.c_str(), 0, nullptr, &matches);
  if (rc == 0) {
    // The names belong to glob's own storage, so they are copied before globfree releases it.
    for (std::size_t i = 0; i < matches.gl_pathc; ++i) {
      found.directories.emplace_back(matches.gl_pathv[i]);
    }
  } else {
    // No match is an error as well, so a panel without sites gives an error and not an empty
    // success.
    found.status = lib::Error(rc == GLOB_NOMATCH ? "no directory matches " + pattern
                                                 : "cannot list " + pattern);
  }
  ::globfree(&matches);
  return found;
}

// `path` up to (not including) its fourth "/", as `cut -f1,2,3,4 -d /` keeps it.
std::string first_three_components(std::string_view path) {
  std::size_t end = 0;
  for (int slashes = 0; end < path.size(); ++end) {
    // "/home/u/public_html/blog" stops at the slash before "blog" and gives "/home/u/public_html";
    // a path with fewer than four slashes is kept whole.
    if (path[end] == '/' && ++slashes == 4) {
      break;
    }
  }
  return std::string(path.substr(0, end));
}

}  // namespace

Panels detect_panels(const config::Layout& layout) {
  return Panels{lib::path_exists(layout.cpanel_dir), lib::path_exists(layout.plesk_version_file),
                lib::path_exists(layout.directadmin_dir)};
}

Panel scan_panel(const Panels& panels) {
  // Later tests overwrite earlier ones, so DirectAdmin wins over Plesk and Plesk over cPanel.
  Panel chosen = Panel::none;
  if (panels.cpanel) {
    chosen = Panel::cpanel;
  }
  if (panels.plesk) {
    chosen = Panel::plesk;
  }
  if (panels.directadmin) {
    chosen = Panel::directadmin;
  }
  return chosen;
}

Panel interface_panel(const Panels& panels) {
  // Here cPanel wins over DirectAdmin, the reverse of scan_panel, and Plesk alone counts as none.
  if (panels.cpanel) {
    return Panel::cpanel;
  }
  return panels.directadmin ? Panel::directadmin : Panel::none;
}

bool IsCpanel(const config::Layout& layout) {
  // Tests the version file, while detect_panels tests the directory, so the two can disagree.
  return lib::path_exists(layout.cpanel_version_file);
}

std::string_view panel_name(Panel panel) {
  switch (panel) {
    case Panel::cpanel:
      return "cpanel";
    case Panel::plesk:
      return "plesk";
    case Panel::directadmin:
      return "directadmin";
    case Panel::none:
      break;
  }
  return "none";
}

WebDirectories web_directories(Panel panel, const config::Layout& layout) {
  switch (panel) {
    case Panel::cpanel: {
      auto text = lib::read_file(layout.cpanel_domains_file);
      if (!text) {
        return {{}, text.error()};
      }
      return {cpanel_document_roots(*text), lib::Status::ok()};
    }
    case Panel::plesk:
      return matching(layout.plesk_vhosts_dir + "/*/httpdocs");
    case Panel::directadmin:
      return matching(layout.root + "/home/*/domains/*/public_html");
    case Panel::none:
      break;
  }
  return {layout.default_web_dirs, lib::Status::ok()};
}

std::vector<std::string> cpanel_document_roots(std::string_view domains_text) {
  std::vector<std::string> roots;
  std::size_t line_start = 0;
  while (line_start < domains_text.size()) {
    std::size_t line_end = domains_text.find('\n', line_start);
    line_end = line_end == std::string_view::npos ? domains_text.size() : line_end;
    const std::string_view line = domains_text.substr(line_start, line_end - line_start);
    // The prefix "/hom" also finds homes such as /home2.
    for (std::size_t at = line.find("/hom"); at != std::string_view::npos;) {
      // Without a "=" find returns npos, and std::min cuts that to the end of the line. The search
      // resumes at `end`, so a second "/hom" inside the same path is not taken as another root.
      const std::size_t end = std::min(line.find('=', at), line.size());
      roots.push_back(first_three_components(line.substr(at, end - at)));
      at = line.find("/hom", end);
    }
    line_start = line_end + 1;
  }
  // std::unique drops only neighbouring duplicates, which the cut to three components makes
  // common, so the sort must come first.
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  return roots;
}

}  // namespace cp

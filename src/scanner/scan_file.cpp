#include "scanner/scan_file.hpp"

#include "lib/files.hpp"
#include "lib/log.hpp"
#include "scanner/clamav.hpp"
#include "scanner/ignore.hpp"
#include "scanner/service_scan.hpp"

namespace scanner {

namespace {

// Whether the ignore expressions keep `path` out of the scan; a filter that cannot be built
// (a missing file, an expression that does not compile) keeps every file out.
bool ignored(const config::Layout& layout, const std::string& path) {
  auto filter = IgnoreFilter::load({layout.ignore_paths_file, layout.user_ignore_paths_file});
  if (!filter) {
    LOG_DEBUG(filter.error());
  }
  if (!filter || filter->ignores(path)) {
    LOG_DEBUG("File is whistelisted in ignore Path files ", layout.ignore_paths_file, " and/or ",
              layout.user_ignore_paths_file);
    return true;
  }
  return false;
}

}  // namespace

std::string ScanFile(const ScanContext& ctx, const std::string& path) {
  if (lib::FileNotExists(path)) {
    return {};
  }
  const config::Layout& layout = ctx.env.layout;
  if (ignored(layout, path)) {
    return {};
  }

  // The resident service holds both engines: ClamAV's name as ClamAV gives it, else the second
  // engine's. Without its verdict the work is done here, the same way.
  if (service_enabled(ctx)) {
    if (auto verdict = ask_service(ctx, path)) {
      return !verdict->clamav.empty() ? verdict->clamav : verdict->engine.name;
    }
  }

  // ClamAV first.
  std::string name = clamav::scan_single_file(ctx.env.clamscan, layout.signature_dir, path);
  if (!name.empty()) {
    return name;
  }

  // The second engine decides what ClamAV did not report.
  return ctx.engine.ScanFile(path);
}

}  // namespace scanner

#include "scanner/scan_output.hpp"

#include "metrics/exposition.hpp"
#include "metrics/scan.hpp"

#include "lib/exec.hpp"
#include "lib/files.hpp"
#include "lib/log.hpp"
#include "scanner/detection_list.hpp"

#include <exception>

namespace scanner {

namespace {

// The start paths, one a line in the record.
std::vector<std::string> scan_paths(const ScanReport& report) {
  std::vector<std::string> paths;
  std::string_view rest = report.ScanPath;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    paths.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return paths;
}

void write_metrics(const config::Environment& env, const std::string& kind,
                   const ScanReport& report) {
  // Only root's scans speak for the server; an account's scan of its own files does not.
  if (!env.is_root_account()) {
    return;
  }
  const std::string& dir = env.deployment.metrics_textfile_dir;
  if (!metrics::textfile_dir_usable(dir)) {
    return;
  }
  const metrics::ScanSample sample{kind,
                                   report.Status,
                                   report.StartTimeUnix,
                                   report.EndTimeUnix,
                                   report.FilesScanned,
                                   report.FilesInfected,
                                   report.FilesSkipped,
                                   report.Quarantine,
                                   report.FilesFromCache,
                                   report.FilesShared};
  const lib::Status written =
      metrics::WriteScanMetrics(dir, join_path(env.layout.tmp_dir, "metrics-scan.lock"), sample);
  if (!written) {
    LOG_WARN("Metrics not written: ", written.error());
  }
}

}  // namespace

std::vector<Detection> ReadDetections(const ScanReport& report) {
  std::vector<Detection> detections;
  if (report.FilesInfected == 0 || report.ReportFile.empty()) {
    return detections;
  }
  auto text = lib::read_file(report.ReportFile);
  if (!text) {
    LOG_ERROR(text.error());
    return detections;
  }
  InfectedListReader reader(*text,
                            report.Quarantine ? ListKind::quarantined : ListKind::detections);
  while (std::optional<lib::delimited::Record> record = reader.next()) {
    if (record->size() < 2 || record->size() > 3) {
      continue;
    }
    Detection detection{(*record)[0], lib::trim((*record)[1]), std::nullopt};
    if (record->size() == 3) {
      detection.quarantine = (*record)[2];
    }
    detections.push_back(std::move(detection));
  }
  return detections;
}

lib::json::ObjectWriter json_object(std::string_view type) {
  lib::json::ObjectWriter writer(lib::json::ObjectWriter::Style::compact);
  writer.add("schema", k_json_schema).add("type", type);
  return writer;
}

void add_report_members(lib::json::ObjectWriter& writer, const ScanReport& r) {
  writer.add("scan_id", r.ID)
      .add("status", r.Status)
      .add("files_scanned", r.FilesScanned)
      .add("files_infected", r.FilesInfected)
      .add("files_skipped", r.FilesSkipped)
      .add("files_from_cache", r.FilesFromCache)
      .add("files_shared", r.FilesShared)
      .add("quarantined", r.Quarantine)
      .add("start_time", r.StartTime)
      .add("end_time", r.EndTime)
      .add("start_time_unix", r.StartTimeUnix)
      .add("end_time_unix", r.EndTimeUnix)
      .add("duration_seconds", r.EndTimeUnix > 0 ? r.EndTimeUnix - r.StartTimeUnix : 0)
      .add("scan_percent", r.ScanPercent)
      .add("scan_paths", scan_paths(r))
      .add("report_file", r.ReportSummaryFile)
      .add("infected_list_file", r.ReportFile);
  if (r.SkippedListFile.empty()) {
    writer.add_null("skipped_list_file");
  } else {
    writer.add("skipped_list_file", r.SkippedListFile);
  }
}

std::string detection_json(const Detection& detection, std::string_view scan_id) {
  lib::json::ObjectWriter writer = json_object("detection");
  if (!scan_id.empty()) {
    writer.add("scan_id", scan_id);
  }
  writer.add("path", detection.path).add("detection", detection.name);
  if (detection.quarantine) {
    writer.add("quarantine_path", *detection.quarantine);
  } else {
    writer.add_null("quarantine_path");
  }
  return writer.finish();
}

void WriteScanJson(const ScanReport& report, std::string_view kind, std::ostream& out) {
  for (const Detection& detection : ReadDetections(report)) {
    out << detection_json(detection, report.ID) << "\n";
  }
  lib::json::ObjectWriter summary = json_object("summary");
  summary.add("kind", kind);
  add_report_members(summary, report);
  out << summary.finish() << "\n" << std::flush;
}

void PublishScan(const ScanContext& ctx, const ScanReport& report) {
  if (ctx.output == nullptr) {
    return;
  }
  if (ctx.output->json && ctx.output->json_out != nullptr) {
    WriteScanJson(report, ctx.output->kind, *ctx.output->json_out);
  }
  try {
    write_metrics(ctx.env, ctx.output->kind, report);
  } catch (const std::exception& error) {
    LOG_WARN("Metrics not written: ", error.what());
  }
}

}  // namespace scanner

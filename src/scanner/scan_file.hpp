#pragma once

#include "config/environment.hpp"
#include "lib/progress.hpp"
#include "malware/engine.hpp"

#include <string>

namespace scanner {

struct ScanOutput;

// What a scan takes from the process: the paths and ClamAV scanner of the environment, and the
// second engine.
struct ScanContext {
  const config::Environment& env;
  const malware::Engine& engine;
  // ClamAV processes and second-engine threads of a batch scan; 0 means one per usable core.
  unsigned workers = 0;
  // Where a recorded scan shows its progress; none for other scans.
  lib::ProgressLine* progress = nullptr;
  // How a scan command shows its results and counts its scan in the metrics; none for the scans
  // of the monitor and the upload hooks.
  const ScanOutput* output = nullptr;
  // Whether a batch scans each distinct content once (files of equal bytes and equal path
  // inputs share the verdict), and whether it also takes and keeps clean verdicts in the verdict
  // cache (root's scans only): the scan commands' choice, off for the monitor's batches.
  bool share_content = false;
  bool use_verdict_cache = false;
  // The most files hashed and shared at once: what is kept of each file while a batch shares
  // stays bounded however long its list. Copies in different runs of one batch are each scanned
  // (the verdict cache still judges clean ones found in an earlier run).
  std::size_t sharing_run = 250000;
};

// The detection name for the single file at `path`, or the empty string when the file is clean,
// ignored by an ignore expression, missing or cannot be scanned: the ignore test, then ClamAV
// with the product's signature directory, then the second engine when ClamAV reports nothing.
std::string ScanFile(const ScanContext& ctx, const std::string& path);

}  // namespace scanner

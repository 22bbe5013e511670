#pragma once

#include "scanner/scan_file.hpp"

#include <atomic>
#include <optional>
#include <string>

namespace scanner {

// A verdict of the resident scan service: ClamAV's detection, or else the second engine's.
struct ServiceVerdict {
  std::string clamav;  // as ClamAV names it, without ".UNOFFICIAL"; empty when it found nothing
  malware::FileVerdict engine;
};

// Whether scans of one file (the upload hooks, scan-file) of `ctx` ask the service (SCAN_SERVICE,
// and a socket to ask).
bool service_enabled(const ScanContext& ctx);

// Whether a batch of `files` listed files asks it. Past SCAN_SERVICE_BATCH_FILES files a batch
// scans in its own processes unless SCAN_SERVICE=all: clamd spends more on each file it is handed
// than a clamscan process does on each file of its list (its threads hand every file over and
// flush each other's mappings), so the signature loading the service saves a batch is soon
// outweighed. SCAN_SERVICE=all keeps every file passed as a descriptor, at that cost.
bool service_enabled_for_batch(const ScanContext& ctx, std::int64_t files);

// The service's verdict on the file at `path`, which is opened here once, the way the second
// engine opens it, and passed to the service as a descriptor; nothing when the file does not open
// or the service gives no verdict (logged once at debug level: the caller then scans the file
// itself). `down` is set when the service does not answer at all.
std::optional<ServiceVerdict> ask_service(const ScanContext& ctx, const std::string& path,
                                          std::atomic<bool>* down = nullptr);

// The same for the regular file that the caller opened as `fd` and knows as `path`.
std::optional<ServiceVerdict> ask_service_open(const ScanContext& ctx, const std::string& path,
                                               int fd, std::atomic<bool>* down = nullptr);

}  // namespace scanner

#pragma once

#include "lib/result.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace config {

// The configuration record of etc/config.json. Before the first reading every field is false or
// empty; the defaults apply only when a reading fails.
struct Config {
  bool HTTPUploadScan = false;
  std::string HTTPUploadScanAction;
  bool HTTPUploadBlockHashBang = false;
  bool HTTPUploadBlockProhibitedExt = false;
  std::string HTTPUploadProhibitedExt;
  bool FTPUploadScan = false;
  std::string FTPUploadScanAction;
  bool Monitoring = false;
  std::string MonitoringAction;
  std::string RunFullScan;
  std::string WeeklyScanDay;
  std::string Email;

  bool operator==(const Config&) const = default;
};

// Sets the ten defaulted fields; RunFullScan and WeeklyScanDay keep their values.
void apply_defaults(Config& config, const std::string& default_email);

// Decodes the JSON object `text` over `config`: keys match fields without regard to case,
// unknown keys are ignored and missing ones leave the field unchanged. A value of the wrong type
// is skipped and reported as the error once the rest is decoded.
lib::Status decode_config(std::string_view text, Config& config);

// The record rendered for the debug line after a reload: {Field:value Field:value ...}.
std::string to_debug_string(const Config& config);

// The process-wide record, replaced as a whole: readers take a snapshot and never see a record
// half old and half new.
class ConfigStore {
 public:
  ConfigStore(std::string path, std::string default_email);

  // The current record.
  std::shared_ptr<const Config> snapshot() const;

  // loadConfig: reads the file over the current record, or applies the defaults when the file
  // is missing, unreadable or not decodable (with a debug line).
  void load();

  // reloadConfig: a detached task that calls load() every `interval` as long as anyone else holds
  // `store`, which the programs do for the life of the process.
  static void start_reload_task(std::shared_ptr<ConfigStore> store,
                                std::chrono::milliseconds interval);

 private:
  std::string m_path;
  std::string m_default_email;
  mutable std::mutex m_mutex;
  std::shared_ptr<const Config> m_current;
};

}  // namespace config

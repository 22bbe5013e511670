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
// leaves its field unchanged too, and the error names every such key once the rest is decoded.
// Text that is no JSON object is an error that names its line and column, and changes nothing.
lib::Status decode_config(std::string_view text, Config& config);

// The record rendered for the debug line after a reload: {Field:value Field:value ...}.
std::string to_debug_string(const Config& config);

// The process-wide record, replaced as a whole: readers take a snapshot and never see a record
// half old and half new.
class ConfigStore {
 public:
  // `last_good` is where root keeps a copy of the last file that read without an error, which
  // every process falls back on ("": none).
  ConfigStore(std::string path, std::string default_email, std::string last_good = "");

  // The current record.
  std::shared_ptr<const Config> snapshot() const;

  // loadConfig: reads the file over the current record, or over the last good configuration
  // (the copy, else the defaults) at the first reading, so that no key left out turns a hook
  // off. A missing file gives the defaults. A file that cannot be read or parsed keeps the
  // current record after a good reading, and otherwise takes the last good copy, else the
  // defaults; a key of the wrong type keeps its value. Each such problem is logged at error
  // level once, until it changes. After a reading without a problem, root saves the copy.
  void load();

  // What was wrong with the file at the last load; empty when nothing was.
  std::string problem() const;

  // reloadConfig: a detached task that calls load() every `interval` as long as anyone else holds
  // `store`, which the programs do for the life of the process.
  static void start_reload_task(std::shared_ptr<ConfigStore> store,
                                std::chrono::milliseconds interval);

 private:
  // The record to fall back on: the last good copy decoded over the defaults, or the defaults.
  Config fallback() const;
  void save_last_good(std::string_view text) const;

  std::string m_path;
  std::string m_default_email;
  std::string m_last_good;
  mutable std::mutex m_mutex;
  std::shared_ptr<const Config> m_current;
  std::string m_problem;     // guarded by m_mutex
  bool m_read_once = false;  // loads run one at a time: at start, then in the reload task
};

}  // namespace config

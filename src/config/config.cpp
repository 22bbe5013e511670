/*
 * Reads the JSON configuration into a record and publishes it to readers. One table ties JSON keys
 * to record members for decoding and for the debug text. ConfigStore prepares a private copy and
 * then swaps a shared pointer under the mutex, so a snapshot already handed out does not change.
 * When the file cannot be used, the store turns to the record read before, the last good copy on
 * disk or the defaults. A detached task repeats the load at an interval.
 */
#include "config/config.hpp"

#include <strings.h>

#include "lib/files.hpp"
#include "lib/log.hpp"
#include "lib/system.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <thread>
#include <variant>

namespace config {

namespace {

using Field = std::variant<bool Config::*, std::string Config::*>;

struct FieldKey {
  const char* key;
  const char* name;
  Field field;
};

// One table drives decoding and the debug rendering.
const FieldKey k_fields[] = {
    {"http_upload_scan", "HTTPUploadScan", &Config::HTTPUploadScan},
    {"http_upload_action", "HTTPUploadScanAction", &Config::HTTPUploadScanAction},
    {"http_upload_block_hashbang", "HTTPUploadBlockHashBang", &Config::HTTPUploadBlockHashBang},
    {"http_upload_block_prohibited_ext", "HTTPUploadBlockProhibitedExt",
     &Config::HTTPUploadBlockProhibitedExt},
    {"http_upload_prohibited_ext", "HTTPUploadProhibitedExt", &Config::HTTPUploadProhibitedExt},
    {"ftp_upload_scan", "FTPUploadScan", &Config::FTPUploadScan},
    {"ftp_upload_action", "FTPUploadScanAction", &Config::FTPUploadScanAction},
    {"monitoring", "Monitoring", &Config::Monitoring},
    {"monitoring_action", "MonitoringAction", &Config::MonitoringAction},
    {"runfullscan", "RunFullScan", &Config::RunFullScan},
    {"weeklyscanday", "WeeklyScanDay", &Config::WeeklyScanDay},
    {"email", "Email", &Config::Email},
};

// How an error of decode_config about a value of the wrong type begins; any other error is about
// the text itself.
constexpr std::string_view k_type_error = "json: cannot unmarshal ";

// An exact match anywhere in the table wins over one that ignores case: "email" is found in the
// first pass, "EMAIL" only in the second. Null means the key is unknown, and the decoder skips it.
const FieldKey* find_field(const std::string& key) {
  for (const auto& f : k_fields) {
    if (key == f.key) {
      return &f;
    }
  }
  for (const auto& f : k_fields) {
    if (::strcasecmp(key.c_str(), f.key) == 0) {
      return &f;
    }
  }
  return nullptr;
}

}  // namespace

// RunFullScan and WeeklyScanDay are not set here, so they keep what the record already held.
void apply_defaults(Config& c, const std::string& default_email) {
  c.HTTPUploadScan = true;
  c.HTTPUploadScanAction = "log";
  c.HTTPUploadBlockHashBang = false;
  c.HTTPUploadBlockProhibitedExt = false;
  c.HTTPUploadProhibitedExt = ".php,.py,.pl";
  c.FTPUploadScan = true;
  c.FTPUploadScanAction = "log";
  c.Monitoring = true;
  c.MonitoringAction = "log";
  c.Email = default_email;
}

// Decodes over the given record, so absent, null and unknown keys keep the caller's values. Text
// that does not parse, or is no object, changes nothing. A value of the wrong type skips just its
// own key, so an error can come back with other fields already updated.
lib::Status decode_config(std::string_view text, Config& config) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 3, column 1: syntax error ...", or a
    // number too large ("[json.exception.out_of_range.406] number overflow parsing '7e606'").
    const std::string what = e.what();
    const std::size_t end = what.find("] ");
    return lib::Error(end == std::string::npos ? what : what.substr(end + 2));
  }
  if (!json.is_object()) {
    return lib::Error("a JSON " + std::string(json.type_name()) + ", not an object");
  }
  std::string errors;
  for (const auto& item : json.items()) {
    // Named references rather than a structured binding, which clang 14's lambdas cannot capture.
    const nlohmann::json& value = item.value();
    const FieldKey* f = find_field(item.key());
    if (f == nullptr || value.is_null()) {
      continue;
    }
    const bool fits = std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(config.*member)>;
          if constexpr (std::is_same_v<T, bool>) {
            if (!value.is_boolean()) {
              return false;
            }
            config.*member = value.get<bool>();
          } else {
            if (!value.is_string()) {
              return false;
            }
            config.*member = value.get<std::string>();
          }
          return true;
        },
        f->field);
    if (!fits) {
      // For example, a monitoring value of 1 gives "json: cannot unmarshal number into Go struct
      // field Config.monitoring". load tells this kind of error by its beginning, so nothing may
      // be put before it.
      errors += std::string(errors.empty() ? "" : "; ") + std::string(k_type_error) +
                value.type_name() + " into Go struct field Config." + f->key;
    }
  }
  return errors.empty() ? lib::Status::ok() : lib::Status(lib::Error(errors));
}

std::string to_debug_string(const Config& config) {
  std::string out = "{";
  for (const auto& f : k_fields) {
    // The opening brace alone has length 1, so anything longer means a field precedes and needs a
    // space after it.
    if (out.size() > 1) {
      out += ' ';
    }
    out += f.name;
    out += ':';
    std::visit(
        [&](auto member) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(config.*member)>, bool>) {
            out += (config.*member) ? "true" : "false";
          } else {
            out += config.*member;
          }
        },
        f.field);
  }
  return out + "}";
}

// The current record starts as an empty Config rather than null, so a snapshot can be dereferenced
// before the first load.
ConfigStore::ConfigStore(std::string path, std::string default_email, std::string last_good)
    : m_path(std::move(path)),
      m_default_email(std::move(default_email)),
      m_last_good(std::move(last_good)),
      m_current(std::make_shared<const Config>()) {}

std::shared_ptr<const Config> ConfigStore::snapshot() const {
  std::lock_guard lock(m_mutex);
  return m_current;
}

std::string ConfigStore::problem() const {
  std::lock_guard lock(m_mutex);
  return m_problem;
}

Config ConfigStore::fallback() const {
  Config config = *snapshot();
  apply_defaults(config, m_default_email);
  if (m_last_good.empty()) {
    return config;
  }
  if (auto copy = lib::read_file(m_last_good)) {
    // Decoded into a second record, because a failed decoding may have changed some fields; the
    // defaults are then returned untouched.
    Config saved = config;
    if (decode_config(*copy, saved)) {
      return saved;
    }
  }
  return config;
}

void ConfigStore::save_last_good(std::string_view text) const {
  if (m_last_good.empty() || !lib::IsRoot()) {
    return;
  }
  // Unchanged text is not written again, so repeated reloads leave the copy alone.
  if (auto saved = lib::read_file(m_last_good); saved && *saved == text) {
    return;
  }
  if (lib::Status written = lib::write_file_atomic(m_last_good, text, 0644); !written) {
    LOG_DEBUG(written.error());
  }
}

// A missing file applies the defaults and counts as no problem. An unreadable or malformed one
// keeps the current record once a reading has succeeded, and uses fallback before that. Calls must
// not overlap, since m_read_once is used outside the mutex.
void ConfigStore::load() {
  Config next = *snapshot();
  std::string problem;
  const std::string kept =
      m_read_once ? "the configuration read before is kept"
      : !m_last_good.empty() && !lib::FileNotExists(m_last_good)
          ? "the last configuration that read without an error (" + m_last_good + ") is used"
          : "the defaults are used";
  if (lib::FileNotExists(m_path)) {
    LOG_DEBUG("Config file not found", m_path);
    apply_defaults(next, m_default_email);
  } else if (auto text = lib::read_file(m_path); !text) {
    problem = text.error().message() + "; " + kept;
    if (!m_read_once) {
      next = fallback();
    }
  } else {
    // The first reading goes over the last good configuration: a key left out of the file must
    // not keep the empty record's false, which would turn a hook off.
    Config read = m_read_once ? next : fallback();
    if (lib::Status decoded = decode_config(*text, read); !decoded) {
      // A type error means that the text itself parsed, so the remaining keys in read are usable.
      const bool parsed = decoded.error().message().starts_with(k_type_error);
      problem = m_path + ": " + decoded.error().message() + "; " +
                (parsed ? "each such key keeps its last good value" : kept);
      if (parsed) {
        next = std::move(read);
        m_read_once = true;
      } else if (!m_read_once) {
        next = fallback();
      }
    } else {
      next = std::move(read);
      m_read_once = true;
      // Saved only after a reading without errors, so a file with a mistyped value does not become
      // the last good copy.
      save_last_good(*text);
    }
  }
  // Locked only here: snapshot and fallback take the mutex themselves, and readers need not wait
  // for file access.
  std::lock_guard lock(m_mutex);
  // The same problem at each reload is logged once; a good load clears it, so a later return is
  // logged again.
  if (!problem.empty() && problem != m_problem) {
    LOG_ERROR(problem);
  }
  m_problem = std::move(problem);
  m_current = std::make_shared<const Config>(std::move(next));
}

void ConfigStore::start_reload_task(std::shared_ptr<ConfigStore> store,
                                    std::chrono::milliseconds interval) {
  // The task keeps the store only while it reloads it: once its holders have dropped it, nobody
  // can read a reloaded record, and the task ends instead of running on beside other work.
  std::thread([weak = std::weak_ptr<ConfigStore>(store), interval] {
    for (;;) {
      // Sleeps before the first reload, so a caller that needs values at once has to call load
      // itself.
      std::this_thread::sleep_for(interval);
      // Holds the store alive through one reload and lets go before the next sleep.
      const std::shared_ptr<ConfigStore> held = weak.lock();
      if (!held) {
        return;
      }
      LOG_DEBUG("Reloading config file ");
      held->load();
      LOG_DEBUG(to_debug_string(*held->snapshot()));
    }
  }).detach();
}

}  // namespace config

#include "config/config.hpp"

#include <strings.h>

#include "lib/files.hpp"
#include "lib/log.hpp"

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

lib::Status decode_config(std::string_view text, Config& config) {
  nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    return lib::Error("invalid character in JSON input");
  }
  if (!json.is_object()) {
    return lib::Error("json: cannot unmarshal " + std::string(json.type_name()) +
                      " into Go value of type config.Config");
  }
  std::optional<lib::Error> first_error;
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
    if (!fits && !first_error) {
      first_error = lib::Error("json: cannot unmarshal " + std::string(value.type_name()) +
                               " into Go struct field Config." + f->key);
    }
  }
  return first_error ? lib::Status(*first_error) : lib::Status::ok();
}

std::string to_debug_string(const Config& config) {
  std::string out = "{";
  for (const auto& f : k_fields) {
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

ConfigStore::ConfigStore(std::string path, std::string default_email)
    : m_path(std::move(path)),
      m_default_email(std::move(default_email)),
      m_current(std::make_shared<const Config>()) {}

std::shared_ptr<const Config> ConfigStore::snapshot() const {
  std::lock_guard lock(m_mutex);
  return m_current;
}

void ConfigStore::load() {
  Config next = *snapshot();
  if (lib::FileNotExists(m_path)) {
    LOG_DEBUG("Config file not found", m_path);
    apply_defaults(next, m_default_email);
  } else if (auto text = lib::read_file(m_path); !text) {
    LOG_DEBUG(text.error(), m_path);
    apply_defaults(next, m_default_email);
  } else if (auto status = decode_config(*text, next); !status) {
    LOG_DEBUG(status.error());
    apply_defaults(next, m_default_email);
  }
  std::lock_guard lock(m_mutex);
  m_current = std::make_shared<const Config>(std::move(next));
}

void ConfigStore::start_reload_task(std::shared_ptr<ConfigStore> store,
                                    std::chrono::milliseconds interval) {
  // The task keeps the store only while it reloads it: once its holders have dropped it, nobody
  // can read a reloaded record, and the task ends instead of running on beside other work.
  std::thread([weak = std::weak_ptr<ConfigStore>(store), interval] {
    for (;;) {
      std::this_thread::sleep_for(interval);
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

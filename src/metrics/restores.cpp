#include "metrics/restores.hpp"

#include "lib/fd.hpp"
#include "lib/files.hpp"
#include "lib/json_text.hpp"
#include "lib/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace metrics {

std::string restore_log_path(const config::Layout& layout) {
  return layout.log_dir + "/restored.jsonl";
}

void RecordRestore(const config::Environment& env, const quarfile::Info& info) {
  if (!env.is_root_account()) {
    return;
  }
  const std::string path = restore_log_path(env.layout);
  lib::json::ObjectWriter record(lib::json::ObjectWriter::Style::compact);
  record.add("time_unix", static_cast<std::int64_t>(std::time(nullptr)))
      .add("quarantine_path", info.QuarPath)
      .add("original_path", info.FilePath)
      .add("detection", info.Malware);
  // One write of the whole line, so that restores at the same time do not mix their lines.
  lib::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  const lib::Status written = fd ? lib::write_all(fd.get(), record.finish() + "\n", path)
                                 : lib::Status(lib::errno_error("open " + path, errno));
  if (!written) {
    LOG_WARN("The restore is not counted in the metrics: ", written.error());
  }
}

std::int64_t count_restores(const std::string& path) {
  auto text = lib::read_file(path);
  return text ? static_cast<std::int64_t>(std::count(text->begin(), text->end(), '\n')) : 0;
}

}  // namespace metrics

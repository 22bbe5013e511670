#include "scanner/scan_world.hpp"

#include "lib/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace test {

namespace {

std::string make_temporary_directory() {
  std::string pattern = ::testing::TempDir() + "torvelund-scanner-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern;
  }
  return pattern;
}

void write_or_fail(const std::string& path, std::string_view content) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  lib::Status status = lib::write_file(path, content, 0644);
  if (!status) {
    ADD_FAILURE() << status.error().message();
  }
}

std::string hex(std::string_view bytes) {
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += k_digits[c >> 4U];
    out += k_digits[c & 0xFU];
  }
  return out;
}

}  // namespace

ScanWorld::ScanWorld() : m_root(make_temporary_directory()) {
  const config::Layout layout = config::Layout::under(m_root);
  env = config::initial_environment(layout);
  env.reports_dir = m_root + "/reports";
  env.tmp_dir = layout.tmp_dir;
  env.clamscan = "/usr/bin/clamscan";
  for (const std::string& dir : {env.reports_dir, layout.tmp_dir, layout.signature_dir,
                                 layout.pattern_dir, m_root + "/files"}) {
    std::ignore = lib::make_directories(dir, 0755);
  }
  ignore("");
  user_ignore("");
  engine = malware::Engine::load(env);
}

ScanWorld::~ScanWorld() {
  std::error_code ignored;
  std::filesystem::remove_all(m_root, ignored);
}

std::string ScanWorld::write(const std::string& relative, std::string_view content) const {
  const std::string full = path(relative);
  write_or_fail(full, content);
  return full;
}

void ScanWorld::add_signatures() const {
  const std::string& db = env.layout.signature_dir;
  write_or_fail(db + "/test.hdb", lib::md5_hex(k_md5_content) + ":" +
                                      std::to_string(k_md5_content.size()) + ":Test.Md5\n");
  write_or_fail(db + "/test.ndb", "Test.Body:0:*:" + hex(k_body_marker) + "\n");
  write_or_fail(db + "/test.yar", "rule TestRule\n{\n  strings:\n    $a = \"" +
                                      std::string(k_yara_marker) + "\"\n  condition:\n    $a\n}\n");
}

void ScanWorld::ignore(std::string_view content) const {
  write_or_fail(env.layout.ignore_paths_file, content);
}

void ScanWorld::user_ignore(std::string_view content) const {
  write_or_fail(env.layout.user_ignore_paths_file, content);
}

LogCapture::LogCapture() : m_threshold(lib::log::threshold()) {
  m_path = ::testing::TempDir() + "torvelund-log-XXXXXX";
  m_fd = ::mkstemp(m_path.data());
  lib::log::set_output_fd(m_fd);
  lib::log::set_threshold(lib::log::Level::debug);
}

LogCapture::~LogCapture() {
  lib::log::set_output_fd(STDERR_FILENO);
  lib::log::set_threshold(m_threshold);
  ::close(m_fd);
  ::unlink(m_path.c_str());
}

std::string LogCapture::text() const {
  return lib::read_file(m_path).value_or("");
}

}  // namespace test

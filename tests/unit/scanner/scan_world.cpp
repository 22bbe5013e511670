/*
 * Builds the temporary installation that scanner tests run in. The constructor lays out
 * directories, empty ignore files and an environment pointing at them, then loads the engine;
 * tests afterwards add files, signatures or ignore expressions through the writing methods.
 */
#include "scanner/scan_world.hpp"

#include "lib/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace test {

namespace {

// A failed directory creation needs no report of its own, as the write then fails too. ADD_FAILURE
// marks the test without returning, so it also works under a constructor.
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
  // Unsigned, because a negative char would index outside the digits.
  for (unsigned char c : bytes) {
    out += k_digits[c >> 4U];
    out += k_digits[c & 0xFU];
  }
  return out;
}

}  // namespace

ScanWorld::ScanWorld() {
  const config::Layout layout = config::Layout::under(root());
  env = config::initial_environment(layout);
  env.reports_dir = root() + "/reports";
  env.tmp_dir = layout.tmp_dir;
  env.clamscan = "/usr/bin/clamscan";
  for (const std::string& dir : {env.reports_dir, layout.tmp_dir, layout.signature_dir,
                                 layout.pattern_dir, root() + "/files"}) {
    std::ignore = lib::make_directories(dir, 0755);
  }
  ignore("");
  user_ignore("");
  // Comes last because it takes env, whose paths must be set by then.
  engine = malware::Engine::load(env);
}

std::string ScanWorld::write(const std::string& relative, std::string_view content) const {
  const std::string full = path(relative);
  write_or_fail(full, content);
  return full;
}

void ScanWorld::add_signatures() const {
  const std::string& db = env.layout.signature_dir;
  // The fields are MD5, size and name; the size is 19 for this content.
  write_or_fail(db + "/test.hdb", lib::md5_hex(k_md5_content) + ":" +
                                      std::to_string(k_md5_content.size()) + ":Test.Md5\n");
  // Target type 0 means any file and * any offset, with the body given in hex.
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

}  // namespace test

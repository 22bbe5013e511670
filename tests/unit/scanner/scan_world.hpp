#pragma once

#include "support/scratch.hpp"
#include "test_util.hpp"

#include "config/environment.hpp"
#include "malware/engine.hpp"
#include "scanner/scan_file.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace test {

// A fresh installation below a temporary directory, with the real clamscan and a signature
// directory that the tests fill.
class ScanWorld {
 public:
  ScanWorld();

  // Writes `content` to `relative` below the world's file tree and returns the full path.
  std::string write(const std::string& relative, std::string_view content) const;

  // The full path of `relative` below the world's file tree.
  std::string path(const std::string& relative) const { return root() + "/files/" + relative; }

  // Signatures that ClamAV loads from the signature directory:
  //   Test.Md5   (.hdb) the file whose content is k_md5_content,
  //   Test.Body  (.ndb) any file holding k_body_marker,
  //   TestRule   (.yar) any file holding k_yara_marker.
  static constexpr std::string_view k_md5_content = "md5-signed content\n";
  static constexpr std::string_view k_body_marker = "body-signature-marker";
  static constexpr std::string_view k_yara_marker = "yara-rule-marker";
  void add_signatures() const;

  // Content that the second engine's heuristic patterns report as
  // "{SUSPICIOUS}.php.fileupload.ptrn" in a .php file, and that ClamAV does not detect.
  static constexpr std::string_view k_upload_content =
      "<?php move_uploaded_file($_FILES['f']['tmp_name'],$_GET['to']);?>\n";

  // Writes an ignore-expression file (the product's or the site's) with `content`.
  void ignore(std::string_view content) const;
  void user_ignore(std::string_view content) const;

  scanner::ScanContext context(unsigned workers = 0) const { return {env, *engine, workers}; }

  const std::string& root() const { return m_dir.path(); }

 private:
  testutil::TempDir m_dir;

 public:
  config::Environment env;
  std::unique_ptr<malware::Engine> engine;
};

}  // namespace test

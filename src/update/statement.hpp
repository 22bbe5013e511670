#pragma once

#include "lib/result.hpp"

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace update {

// Signed statements: what a download mirror's operator vouches for with the update signing key.
//
// Every statement is a text of lines, each ended by a line feed. The first line is the type
// line, which names the kind of statement and its format version; then come "key value" lines;
// the last line is "signature " and the base64 Ed25519 signature of every byte before it. The
// type is checked before anything else, so that a statement of one kind is never taken for
// another, and the signature covers the type line with the rest.
//
//   torvelund-manifest 1                 torvelund-ui-script 1
//   channel db                           interface admin
//   version 12                           version 13
//   expires 2027-01-31T00:00:00Z         size 2048
//   file SHA256 SIZE NAME                sha256 SHA256
//   ...                                  signature BASE64
//   signature BASE64

inline constexpr std::string_view k_manifest_type = "torvelund-manifest 1";
inline constexpr std::string_view k_script_type = "torvelund-ui-script 1";

// A statement text is never longer than this.
constexpr std::size_t k_max_statement_size = 8 * 1024 * 1024;

// One "key value" line of a statement.
struct Field {
  std::string key;
  std::string value;
};

// The fields of the statement `text` once its type line is `type` and its signature verifies
// under the PEM public key `public_key`.
lib::Result<std::vector<Field>> verify_statement(std::string_view text, std::string_view type,
                                                 std::string_view public_key);

// The statement of `type` and `fields`, signed with the PEM private key `private_key`.
lib::Result<std::string> sign_statement(std::string_view type, const std::vector<Field>& fields,
                                        std::string_view private_key);

// One file of a signature channel's set.
struct ManifestFile {
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;
  std::string name;  // a plain file name

  bool operator==(const ManifestFile&) const = default;
};

// What a channel's mirror publishes: the complete set of one version.
struct Manifest {
  std::string channel;
  std::int64_t version = 0;
  std::time_t expires = 0;
  std::vector<ManifestFile> files;
};

// The manifest of the signed text `text`. Its own form is checked here (every field once, in
// order, file names plain and unique); what it says (channel, version, expiry) is the caller's.
lib::Result<Manifest> read_manifest(std::string_view text, std::string_view public_key);
lib::Result<std::string> write_manifest(const Manifest& manifest, std::string_view private_key);

// What an interface update script's publisher vouches for: the script's bytes, the interface
// they are for and the version they bring it to.
struct ScriptStatement {
  std::string interface;  // "admin" or "user"
  std::int64_t version = 0;
  std::uint64_t size = 0;
  std::string sha256;
};

lib::Result<ScriptStatement> read_script_statement(std::string_view text,
                                                   std::string_view public_key);
lib::Result<std::string> write_script_statement(const ScriptStatement& statement,
                                                std::string_view private_key);

// Whether `name` may be a file of a channel's set: a plain file name of at most 200 bytes, no
// control character, not hidden (the updater's own temporary names are) and not one of the
// names the updater writes itself beside the set (version.txt, NAME.vendor-new).
bool is_plain_set_name(std::string_view name);

// The UTC time `text` in the form 2027-01-31T00:00:00Z, and back.
lib::Result<std::time_t> parse_utc_time(std::string_view text);
std::string format_utc_time(std::time_t time);

}  // namespace update

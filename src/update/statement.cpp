/*
 * Reads and writes signed text statements: a type line, "key value" lines and a last line with a
 * base64 Ed25519 signature over the bytes before it. verify_statement checks the signature before
 * it splits the text into fields; expect_fields then fixes their order, which lets the readers
 * take values by index. The writers go through sign_statement, which applies the same key and
 * character rules. A field order changed in a writer must be changed in its reader too. The name
 * rule here also filters the unsigned file list.
 */
#include "update/statement.hpp"

#include "update/version.hpp"

#include "crypt/signature.hpp"

#include <algorithm>
#include <charconv>
#include <set>

namespace update {

namespace {

constexpr std::string_view k_signature_key = "signature ";
constexpr std::string_view k_vendor_new_suffix = ".vendor-new";
// With the 11 characters of .vendor-new added, a name of 200 comes to 211, below the usual
// 255-byte limit of a file name.
constexpr std::size_t k_max_name_size = 200;

// A key holds no space, so the first space of a line ends the key and later ones belong to the
// value.
bool is_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20; the cast
    // lets UTF-8 names through.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// Lower case only, because digests are compared as text.
bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

lib::Result<std::uint64_t> parse_size(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Fifteen digits stay far below the 64-bit limit, and the end check refuses trailing text: "12x"
  // stops at the x.
  if (text.empty() || text.size() > 15 || ec != std::errc() || end != text.data() + text.size()) {
    return lib::Error("size \"" + std::string(text) + "\" is not a byte count");
  }
  return value;
}

// The fields of a statement in the order the format gives them: each key once, but for
// `repeated`, which may come any number of times after the others.
lib::Status expect_fields(const std::vector<Field>& fields, const std::vector<std::string>& keys,
                          std::string_view repeated = {}) {
  std::size_t i = 0;
  for (const std::string& key : keys) {
    if (i >= fields.size() || fields[i].key != key) {
      return lib::Error("\"" + key + "\" line missing or out of place");
    }
    ++i;
  }
  // verify_statement lets no empty key through, so the default empty `repeated` matches none and
  // each extra line is refused.
  for (; i < fields.size(); ++i) {
    if (fields[i].key != repeated) {
      return lib::Error("unexpected \"" + fields[i].key + "\" line");
    }
  }
  return lib::Status::ok();
}

}  // namespace

lib::Result<std::vector<Field>> verify_statement(std::string_view text, std::string_view type,
                                                 std::string_view public_key) {
  if (text.size() > k_max_statement_size) {
    return lib::Error("statement longer than " + std::to_string(k_max_statement_size) + " bytes");
  }
  const std::size_t type_end = text.find('\n');
  const std::string_view first =
      text.substr(0, type_end == std::string_view::npos ? text.size() : type_end);
  // A text without a line feed can pass this test but not the next, so type_end is a real position
  // when it is used below.
  if (first != type) {
    return lib::Error("not a \"" + std::string(type) + "\" statement (its first line is \"" +
                      std::string(first.substr(0, 64)) + "\")");
  }
  if (text.empty() || text.back() != '\n') {
    return lib::Error("statement does not end with a line feed");
  }
  // The search starts before the final line feed. For a one-letter type line followed by
  // "signature X", 14 bytes in all, it finds the line feed at 1 and the last line starts at 2.
  // With no earlier line feed, npos plus one wraps to 0, which the next test refuses.
  const std::size_t last_start = text.rfind('\n', text.size() - 2) + 1;
  const std::string_view last = text.substr(last_start, text.size() - 1 - last_start);
  if (last_start == 0 || !last.starts_with(k_signature_key)) {
    return lib::Error("statement without its signature line");
  }
  auto signature = crypto::base64_decode(last.substr(k_signature_key.size()));
  if (!signature) {
    return lib::Error("signature line: " + signature.error().message());
  }
  const std::string_view signed_text = text.substr(0, last_start);
  if (lib::Status verified = crypto::verify_ed25519(signed_text, *signature, public_key);
      !verified) {
    return lib::Error("statement not signed by the update signing key: " +
                      verified.error().message());
  }
  std::vector<Field> fields;
  std::string_view rest = signed_text.substr(type_end + 1);
  while (!rest.empty()) {
    // The signed part ends with a line feed, so find succeeds for each remaining line; the value
    // may be empty or hold further spaces.
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || !is_key(line.substr(0, space)) ||
        has_control_character(line)) {
      return lib::Error("malformed line \"" + std::string(line.substr(0, 64)) + "\"");
    }
    fields.push_back({std::string(line.substr(0, space)), std::string(line.substr(space + 1))});
  }
  return fields;
}

lib::Result<std::string> sign_statement(std::string_view type, const std::vector<Field>& fields,
                                        std::string_view private_key) {
  std::string text(type);
  text += '\n';
  for (const Field& field : fields) {
    // A line feed in a value would start a line of its own in the signed text; the control
    // character test refuses it before signing.
    if (!is_key(field.key) || has_control_character(field.value)) {
      return lib::Error("cannot write the line \"" + field.key + " " + field.value + "\"");
    }
    text += field.key + " " + field.value + "\n";
  }
  auto signature = crypto::sign_ed25519(text, private_key);
  if (!signature) {
    return signature.error();
  }
  return text + std::string(k_signature_key) + crypto::base64_encode(*signature) + "\n";
}

// Keeps a name inside the set's directory: no slash, and no leading dot, which also rules out
// "..". version.txt and names ending in .vendor-new are left to the updater, which creates those
// itself.
bool is_plain_set_name(std::string_view name) {
  return !name.empty() && name.size() <= k_max_name_size && name.front() != '.' &&
         name.find('/') == std::string_view::npos && !has_control_character(name) &&
         name != "version.txt" && !name.ends_with(k_vendor_new_suffix);
}

lib::Result<std::time_t> parse_utc_time(std::string_view text) {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  char zone = 0;
  int consumed = 0;
  const std::string copy(text);
  // sscanf reports seven conversions, as %n is not counted. The length test refuses a shorter
  // form: "2027-1-31T00:00:00Z" has 19 characters. Second 60 leaves room for a leap second.
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &year, &month, &day, &hour, &minute,
                  &second, &zone, &consumed) != 7 ||
      consumed != static_cast<int>(copy.size()) || copy.size() != 20 || zone != 'Z' || month < 1 ||
      month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return lib::Error("\"" + copy + "\" is not a UTC time such as 2027-01-31T00:00:00Z");
  }
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so January 2027 becomes 127 and 0; timegm reads
  // the fields as UTC whatever the local time zone.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return ::timegm(&tm);
}

std::string format_utc_time(std::time_t time) {
  std::tm tm{};
  ::gmtime_r(&time, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

lib::Result<Manifest> read_manifest(std::string_view text, std::string_view public_key) {
  auto fields = verify_statement(text, k_manifest_type, public_key);
  if (!fields) {
    return fields.error();
  }
  // After this, indexes 0 to 2 exist and hold these keys, and what follows from index 3 is file
  // lines alone.
  TRY(expect_fields(*fields, {"channel", "version", "expires"}, "file"));
  Manifest manifest;
  manifest.channel = (*fields)[0].value;
  auto version = parse_version((*fields)[1].value);
  if (!version) {
    return version.error();
  }
  manifest.version = *version;
  auto expires = parse_utc_time((*fields)[2].value);
  if (!expires) {
    return expires.error();
  }
  manifest.expires = *expires;
  std::set<std::string, std::less<>> names;
  for (auto field = fields->begin() + 3; field != fields->end(); ++field) {
    // "SHA256 SIZE NAME": the name is the rest of the line and may hold spaces.
    const std::string& value = field->value;
    // With a 64-character digest and size 120, first is 64 and second 68: the size is the 3
    // characters from 65, and the name starts at 69.
    const std::size_t first = value.find(' ');
    const std::size_t second = first == std::string::npos ? first : value.find(' ', first + 1);
    if (second == std::string::npos) {
      return lib::Error("malformed file line \"" + value.substr(0, 64) + "\"");
    }
    ManifestFile file;
    file.sha256 = value.substr(0, first);
    auto size = parse_size(std::string_view(value).substr(first + 1, second - first - 1));
    if (!size) {
      return size.error();
    }
    file.size = *size;
    file.name = value.substr(second + 1);
    if (!is_sha256_hex(file.sha256)) {
      return lib::Error("file " + file.name + ": \"" + file.sha256 + "\" is not a SHA-256");
    }
    if (!is_plain_set_name(file.name)) {
      return lib::Error("file name \"" + file.name + "\" is not a plain name of the set");
    }
    // Two lines for one name could give two digests for it, so a repeat refuses the manifest.
    if (!names.insert(file.name).second) {
      return lib::Error("file " + file.name + " listed twice");
    }
    manifest.files.push_back(std::move(file));
  }
  return manifest;
}

lib::Result<std::string> write_manifest(const Manifest& manifest, std::string_view private_key) {
  // The order must be the one read_manifest expects, with the file lines last.
  std::vector<Field> fields = {{"channel", manifest.channel},
                               {"version", std::to_string(manifest.version)},
                               {"expires", format_utc_time(manifest.expires)}};
  for (const ManifestFile& file : manifest.files) {
    if (!is_plain_set_name(file.name)) {
      return lib::Error("file name \"" + file.name + "\" cannot be part of a set");
    }
    fields.push_back({"file", file.sha256 + " " + std::to_string(file.size) + " " + file.name});
  }
  return sign_statement(k_manifest_type, fields, private_key);
}

lib::Result<ScriptStatement> read_script_statement(std::string_view text,
                                                   std::string_view public_key) {
  auto fields = verify_statement(text, k_script_type, public_key);
  if (!fields) {
    return fields.error();
  }
  // No repeated key here, so exactly these four lines are accepted.
  TRY(expect_fields(*fields, {"interface", "version", "size", "sha256"}));
  ScriptStatement statement;
  statement.interface = (*fields)[0].value;
  if (statement.interface != "admin" && statement.interface != "user") {
    return lib::Error("interface \"" + statement.interface + "\" is neither admin nor user");
  }
  auto version = parse_version((*fields)[1].value);
  if (!version) {
    return version.error();
  }
  statement.version = *version;
  auto size = parse_size((*fields)[2].value);
  if (!size) {
    return size.error();
  }
  statement.size = *size;
  statement.sha256 = (*fields)[3].value;
  if (!is_sha256_hex(statement.sha256)) {
    return lib::Error("\"" + statement.sha256 + "\" is not a SHA-256");
  }
  return statement;
}

lib::Result<std::string> write_script_statement(const ScriptStatement& statement,
                                                std::string_view private_key) {
  // The same four keys, in the order read_script_statement checks.
  return sign_statement(k_script_type,
                        {{"interface", statement.interface},
                         {"version", std::to_string(statement.version)},
                         {"size", std::to_string(statement.size)},
                         {"sha256", statement.sha256}},
                        private_key);
}

}  // namespace update

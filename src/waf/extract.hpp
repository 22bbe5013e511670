#pragma once

#include "lib/result.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace waf {

// The fields of one ModSecurity line of the web server's error log, as stored in `waf_logs`.
// A field missing from the line is the empty text.
struct LogFields {
  std::string date;      // the line's leading bracketed time stamp, as written
  std::string client;    // ModSecurity's client address
  std::string message;   // the rule message (msg), the rule tag still in it
  std::string hostname;  // hostname
  std::string uri;       // uri
  std::string rule_id;   // id
};

// Picks the product's rule hits out of error-log lines and takes them apart.
//
// An error-log line of ModSecurity reads
//   [DATE] [security2:error] [pid ..] [client IP:PORT] [client IP] ModSecurity: TEXT FIELDS
// optionally followed by ", referer: REFERER". FIELDS is ModSecurity's run of [name "value"]
// fields joined by blanks ([file ..] [line ..] [id ..] [msg ..] .. [hostname ..] [uri ..]),
// whose values ModSecurity escapes (a quote inside one is \"). TEXT and REFERER are not escaped
// and carry request data (parameter names, the Referer header), so they can hold look-alike
// fields. Each field is therefore taken from the one place only the server writes it:
// - the date from the bracket at the head of the line;
// - the client address from the server's prefix before "ModSecurity:" (ModSecurity's own
//   [client IP] after the web server's [client IP:PORT]);
// - id, msg, hostname and uri from the run of fields that ends the message (at the end of the
//   line or before ", referer: ") and holds a rule ID. When request data forms a second such
//   run, the line cannot be read safely and is not taken.
// A line is a hit of the product's rules when it is a ModSecurity line whose msg field begins
// with the rule tag and a colon. All expressions run in linear time on bytes (RE2, Latin-1),
// so no line, however long or garbled, can stall the collector.
class Extractor {
 public:
  explicit Extractor(std::string rule_tag);
  ~Extractor();
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;

  // The fields of `line` when it is a hit of the product's rules; an error when the line's
  // fields cannot be told from look-alikes in its request data.
  lib::Result<std::optional<LogFields>> extract(std::string_view line) const;

  // `message` without the rule tag and colon, the rule tag and `torvelund`, everywhere in it.
  std::string clean_message(std::string message) const;

 private:
  struct Field {
    std::string name;
    std::string value;
  };
  // The fields of the run that ends the message in `text`, before the web server's referer
  // (none when there is no such run).
  lib::Result<std::vector<Field>> field_run(std::string_view text) const;

  struct Expressions;
  std::string m_tag;
  std::unique_ptr<Expressions> m_re;
};

// The error log's time stamp "Tue Mar 05 07:08:09.123456 2024" (fraction optional, up to six
// digits) as "2024-03-05 07:08:09", the wall-clock time unchanged; nothing when it does not read
// as one.
std::optional<std::string> convert_log_date(std::string_view date);

}  // namespace waf

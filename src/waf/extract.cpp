#include "waf/extract.hpp"

#include <re2/re2.h>

#include "lib/exec.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <vector>

namespace waf {

namespace {

constexpr std::string_view k_modsecurity_marker = "ModSecurity:";
constexpr std::string_view k_referer_join = ", referer: ";

RE2::Options byte_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

// The first capture group of the first match of `expression` in `text`, or the empty text.
std::string getRegexMatch(const RE2& expression, std::string_view text) {
  std::string group;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), expression, &group)) {
    return {};
  }
  return group;
}

void remove_all(std::string& text, std::string_view piece) {
  if (piece.empty()) {
    return;
  }
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at)) {
    text.erase(at, piece.size());
  }
}

// Reads a decimal number of exactly `width` digits at `at`.
std::optional<int> read_number(std::string_view text, std::size_t at, std::size_t width) {
  if (at + width > text.size()) {
    return std::nullopt;
  }
  int value = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) {
      return std::nullopt;
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::optional<int> month_number(std::string_view name) {
  constexpr std::array<std::string_view, 12> k_months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (std::size_t i = 0; i < k_months.size(); ++i) {
    if (k_months[i] == name) {
      return static_cast<int>(i) + 1;
    }
  }
  return std::nullopt;
}

// `text` as the module wrote it, before the web server escaped it for the error log: Apache
// doubles every backslash and writes other bytes it escapes as \xHH; quotes stay as they are.
std::string unescape_error_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
               lib::hex_digit(text[i + 2]) >= 0 && lib::hex_digit(text[i + 3]) >= 0) {
      out += static_cast<char>(lib::hex_digit(text[i + 2]) * 16 + lib::hex_digit(text[i + 3]));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_weekday(std::string_view name) {
  for (std::string_view day : {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"}) {
    if (day == name) {
      return true;
    }
  }
  return false;
}

}  // namespace

struct Extractor::Expressions {
  RE2 date{R"re(^\[(.*?)\])re", byte_options()};
  RE2 client{R"re(\[client ([0-9\.]+?)\])re", byte_options()};
  // One ModSecurity field: a lower-case name and a quoted value with backslash escapes.
  RE2 field{R"re((\[([a-z_]+) "((?:[^"\\]|\\.)*)"\]))re", byte_options()};
};

Extractor::Extractor(std::string rule_tag)
    : m_tag(std::move(rule_tag)), m_re(std::make_unique<Expressions>()) {}

Extractor::~Extractor() = default;

lib::Result<std::optional<LogFields>> Extractor::extract(std::string_view line) const {
  const std::string tag_head = m_tag + ":";
  const std::size_t marker = line.find(k_modsecurity_marker);
  // Cheap tests first: most lines of an error log are not the product's rule hits.
  if (m_tag.empty() || marker == std::string_view::npos ||
      line.find(tag_head, marker) == std::string_view::npos) {
    return std::optional<LogFields>();
  }
  auto run = field_run(unescape_error_log(line.substr(marker)));
  TRY(run);
  LogFields fields;
  for (const Field& field : *run) {  // the first of a name, as ModSecurity writes one
    std::string* target = field.name == "id"         ? &fields.rule_id
                          : field.name == "msg"      ? &fields.message
                          : field.name == "hostname" ? &fields.hostname
                          : field.name == "uri"      ? &fields.uri
                                                     : nullptr;
    if (target != nullptr && target->empty()) {
      *target = field.value;
    }
  }
  if (fields.message.compare(0, tag_head.size(), tag_head) != 0) {
    return std::optional<LogFields>();  // the tag is elsewhere, not at the head of msg
  }
  fields.date = getRegexMatch(m_re->date, line);
  fields.client = getRegexMatch(m_re->client, line.substr(0, marker));
  return std::optional<LogFields>(std::move(fields));
}

lib::Result<std::vector<Extractor::Field>> Extractor::field_run(std::string_view text) const {
  // Every field in the text, with where it ends.
  struct Found {
    std::size_t start;
    std::size_t end;
    Field field;
  };
  std::vector<Found> found;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece whole;
  Field field;
  while (RE2::FindAndConsume(&input, m_re->field, &whole, &field.name, &field.value)) {
    const auto start = static_cast<std::size_t>(whole.data() - text.data());
    found.push_back({start, start + whole.size(), std::move(field)});
    field = {};
  }

  // Runs of fields joined by single blanks that end the message: at the end of the line or
  // where the web server appends the referer. Only a run holding a rule ID counts. The referer
  // comes from the request as the client sent it, look-alike fields and all: everything after
  // the first ", referer: " that follows such a run is the referer's, and never decides.
  std::vector<Field> chosen;
  for (std::size_t first = 0; first < found.size();) {
    std::size_t last = first;
    while (last + 1 < found.size() && found[last + 1].start == found[last].end + 1 &&
           text[found[last].end] == ' ') {
      ++last;
    }
    const std::string_view rest = text.substr(found[last].end);
    const bool before_referer = rest.rfind(k_referer_join, 0) == 0;
    bool has_id = false;
    for (std::size_t i = first; i <= last; ++i) {
      has_id = has_id || found[i].field.name == "id";
    }
    if ((rest.empty() || before_referer) && has_id) {
      for (std::size_t i = first; i <= last; ++i) {
        chosen.push_back(std::move(found[i].field));
      }
      break;
    }
    first = last + 1;
  }
  return chosen;
}

std::string Extractor::clean_message(std::string message) const {
  remove_all(message, m_tag + ":");
  remove_all(message, m_tag);
  remove_all(message, "torvelund");
  return message;
}

std::optional<std::string> convert_log_date(std::string_view date) {
  // "Www Mmm dd hh:mm:ss[.f{1,6}] yyyy"
  if (date.size() < 24 || !is_weekday(date.substr(0, 3)) || date[3] != ' ' || date[7] != ' ' ||
      date[10] != ' ' || date[13] != ':' || date[16] != ':') {
    return std::nullopt;
  }
  const auto month = month_number(date.substr(4, 3));
  const auto day = read_number(date, 8, 2);
  const auto hour = read_number(date, 11, 2);
  const auto minute = read_number(date, 14, 2);
  const auto second = read_number(date, 17, 2);
  std::size_t at = 19;
  if (at < date.size() && date[at] == '.') {
    std::size_t digits = 0;
    while (at + 1 + digits < date.size() &&
           std::isdigit(static_cast<unsigned char>(date[at + 1 + digits])) != 0) {
      ++digits;
    }
    if (digits == 0 || digits > 6) {
      return std::nullopt;
    }
    at += 1 + digits;
  }
  if (at + 5 != date.size() || date[at] != ' ') {
    return std::nullopt;
  }
  const auto year = read_number(date, at + 1, 4);
  if (!month || !day || !hour || !minute || !second || !year || *day < 1 || *day > 31 ||
      *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", *year, *month, *day, *hour, *minute,
                     *second);
}

}  // namespace waf

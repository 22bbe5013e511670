#include "metrics/exposition.hpp"

#include "lib/files.hpp"
#include "lib/json_text.hpp"
#include "lib/log.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace metrics {

namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";  // U+FFFD

// `text` with `escape_quote` deciding whether a double quote is escaped too.
std::string escape(std::string_view text, bool escape_quote) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && escape_quote) {
      out += "\\\"";
    } else if (const std::size_t length = lib::json::utf8_sequence(text.substr(i)); length == 0) {
      out += k_replacement;
    } else {
      out += text.substr(i, length);
      i += length;
      continue;
    }
    ++i;
  }
  return out;
}

const char* type_name(Type type) {
  return type == Type::counter ? "counter" : "gauge";
}

// The sample line of `family`'s `sample`.
std::string sample_line(const Family& family, const Sample& sample) {
  std::string line = family.name;
  if (!sample.labels.empty()) {
    line += '{';
    for (std::size_t i = 0; i < sample.labels.size(); ++i) {
      line += i == 0 ? "" : ",";
      line += sample.labels[i].first + "=\"" + escape_label_value(sample.labels[i].second) + "\"";
    }
    line += '}';
  }
  return line + " " + format_value(sample.value) + "\n";
}

bool name_char(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         (!first && c >= '0' && c <= '9');
}

// Reads the label set that begins at `line[pos]` ("{"), leaving `pos` after its "}".
lib::Status parse_labels(std::string_view line, std::size_t& pos, Labels& labels) {
  ++pos;  // "{"
  for (;;) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == ',')) {
      ++pos;
    }
    if (pos < line.size() && line[pos] == '}') {
      ++pos;
      return lib::Status::ok();
    }
    const std::size_t start = pos;
    while (pos < line.size() && name_char(line[pos], pos == start)) {
      ++pos;
    }
    if (pos == start || pos + 1 >= line.size() || line[pos] != '=' || line[pos + 1] != '"') {
      return lib::Error("bad label");
    }
    std::string name(line.substr(start, pos - start));
    pos += 2;
    std::string value;
    for (;;) {
      if (pos >= line.size()) {
        return lib::Error("unterminated label value");
      }
      const char c = line[pos++];
      if (c == '"') {
        break;
      }
      if (c != '\\') {
        value += c;
        continue;
      }
      if (pos >= line.size()) {
        return lib::Error("unterminated label value");
      }
      const char escaped = line[pos++];
      value += escaped == 'n' ? '\n' : escaped;
    }
    labels.emplace_back(std::move(name), std::move(value));
  }
}

lib::Result<ParsedSample> parse_line(std::string_view line) {
  ParsedSample sample;
  std::size_t pos = 0;
  while (pos < line.size() && name_char(line[pos], pos == 0)) {
    ++pos;
  }
  if (pos == 0) {
    return lib::Error("no metric name");
  }
  sample.name = std::string(line.substr(0, pos));
  if (pos < line.size() && line[pos] == '{') {
    TRY(parse_labels(line, pos, sample.labels));
  }
  if (pos >= line.size() || line[pos] != ' ') {
    return lib::Error("no value");
  }
  const std::string value(line.substr(pos + 1, line.find(' ', pos + 1) - (pos + 1)));
  char* end = nullptr;
  errno = 0;
  sample.value = std::strtod(value.c_str(), &end);
  if (value.empty() || end != value.c_str() + value.size() || errno == ERANGE) {
    return lib::Error("bad value " + value);
  }
  return sample;
}

}  // namespace

std::string escape_label_value(std::string_view value) {
  return escape(value, true);
}

std::string escape_help(std::string_view help) {
  return escape(help, false);
}

std::string format_value(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "+Inf" : "-Inf";
  }
  // Whole numbers up to 2^53 are exact in a double: written as integers, never as 1e+06.
  if (value == std::floor(value) && std::fabs(value) <= 9007199254740992.0) {
    return fmt::format("{}", static_cast<long long>(value));
  }
  return fmt::format("{}", value);
}

std::string render(const std::vector<Family>& families) {
  std::string out;
  for (const Family& family : families) {
    if (family.samples.empty()) {
      continue;
    }
    out += "# HELP " + family.name + " " + escape_help(family.help) + "\n";
    out += "# TYPE " + family.name + " " + type_name(family.type) + "\n";
    for (const Sample& sample : family.samples) {
      out += sample_line(family, sample);
    }
  }
  return out;
}

lib::Result<std::vector<ParsedSample>> parse_samples(std::string_view text) {
  std::vector<ParsedSample> samples;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') {
      continue;
    }
    auto sample = parse_line(line);
    if (!sample) {
      return lib::Error(fmt::format("line {}: {}", number, sample.error().message()));
    }
    samples.push_back(std::move(*sample));
  }
  return samples;
}

lib::Status write_textfile(const std::string& dir, const std::string& file_name,
                           const std::vector<Family>& families) {
  const std::string path =
      dir.empty() || dir.back() == '/' ? dir + file_name : dir + "/" + file_name;
  return lib::write_file_atomic(path, render(families), 0644);
}

bool textfile_dir_usable(const std::string& dir) {
  if (dir.empty()) {
    LOG_DEBUG("Metrics are turned off: METRICS_TEXTFILE_DIR is empty");
    return false;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    LOG_DEBUG("No metrics written: no textfile directory ", dir);
    return false;
  }
  return true;
}

}  // namespace metrics

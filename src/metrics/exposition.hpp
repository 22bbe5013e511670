#pragma once

#include "lib/result.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

// Prometheus's text exposition format (version 0.0.4), as the node exporter's textfile collector
// reads it: for each family a "# HELP" and a "# TYPE" line, then its samples, one a line.

enum class Type { gauge, counter };

using Labels = std::vector<std::pair<std::string, std::string>>;

struct Sample {
  Labels labels;
  double value = 0;
};

struct Family {
  std::string name;  // with its unit and, for a counter, "_total"
  std::string help;
  Type type = Type::gauge;
  std::vector<Sample> samples;
};

// A label value as the format writes it between its double quotes: backslash, double quote and
// line feed escaped; a byte that is not part of valid UTF-8 replaced by U+FFFD, since the format
// is UTF-8 text.
std::string escape_label_value(std::string_view value);

// A help text: backslash and line feed escaped, invalid UTF-8 replaced as above.
std::string escape_help(std::string_view help);

// A sample value: whole numbers in decimal without an exponent, others in the shortest form that
// reads back the same, "NaN", "+Inf" and "-Inf".
std::string format_value(double value);

// The families as the text format; a family without samples is left out.
std::string render(const std::vector<Family>& families);

// A sample line read back: the metric name, its labels with their escapes undone, the value.
struct ParsedSample {
  std::string name;
  Labels labels;
  double value = 0;
};

// The sample lines of a text in the format; comment lines and blank lines are passed over. An
// error names the first line that does not read.
lib::Result<std::vector<ParsedSample>> parse_samples(std::string_view text);

// Writes `families` to `file_name` (ending in ".prom") in the textfile directory `dir` in one
// step: under a temporary name that does not end in ".prom", which the collector passes over,
// then renamed, so that it never reads half a file. Mode 0644.
lib::Status write_textfile(const std::string& dir, const std::string& file_name,
                           const std::vector<Family>& families);

// What a writer does with the textfile directory `dir` of the deployment settings: nothing when
// it is empty (metrics turned off) or does not exist (no node exporter here), with a debug line.
bool textfile_dir_usable(const std::string& dir);

}  // namespace metrics

/*
 * Reads the zone list, builds the DNS names to ask for and turns the output of `dig` into a
 * verdict. Name building and address parsing both rest on one splitter, whose parts are views into
 * the caller's text. Classification assumes failure once there is output, and reports a listing
 * only after every address in it has passed the checks.
 */
#include "rblcheck/rblcheck.hpp"

#include "lib/files.hpp"
#include "lib/log.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <optional>
#include <vector>

namespace rblcheck {

namespace {

// Empty parts are kept, so "1..2" gives "1", "" and "2", and an empty text gives one empty part.
// The views are valid only as long as the text behind `text`.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    // For the last part `end` is npos, and substr cuts the oversized count down to what remains.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) {
      return parts;
    }
    start = end + 1;
  }
}

// The address of an A answer line, when it is one.
std::optional<std::array<int, 4>> parse_ipv4(std::string_view text) {
  const auto parts = split(text, '.');
  if (parts.size() != 4) {
    return std::nullopt;
  }
  std::array<int, 4> octets{};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string_view part = parts[i];
    // A lone "0" passes, while "01" and "0001" do not.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) {
      return std::nullopt;
    }
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), octets[i]);
    if (error != std::errc() || end != part.data() + part.size() || octets[i] > 255) {
      return std::nullopt;
    }
  }
  return octets;
}

}  // namespace

std::vector<std::string> loadDNSBL(const std::string& zone_file) {
  if (lib::FileNotExists(zone_file)) {
    LOG_ERROR("DNSBL file database not found");
    return {};
  }
  auto lines = lib::read_lines_limited(zone_file);
  if (!lines) {
    // An unreadable file yields the same empty list as a missing one, but is logged only at debug
    // level.
    LOG_DEBUG(lines.error());
    return {};
  }
  std::vector<std::string> zones;
  for (const auto& line : *lines) {
    std::string zone = lib::trim(line);
    // Tested after trimming, so an indented "#" line is skipped too; a "#" further along stays
    // part of the zone.
    if (!zone.empty() && zone[0] != '#') {
      zones.push_back(std::move(zone));
    }
  }
  return zones;
}

bool is_ipv4(std::string_view text) {
  return parse_ipv4(text).has_value();
}

std::string query_name(std::string_view ip, std::string_view zone) {
  const auto parts = split(ip, '.');
  std::string name;
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    name.append(*part).append(".");
  }
  return name.append(zone);
}

Answer classify(const lib::ExecResult& a_query) {
  Answer answer{Verdict::clean, a_query.output, {}};
  const std::string& output = a_query.output;
  // "connection timed out" from older dig, "communications error to ...: timed out" from 9.18.
  if (output.find("timed out") != std::string::npos) {
    answer.verdict = Verdict::failed;
    answer.why = "Connection Timeout";
    return answer;
  }
  // Silence means clean only when the command itself succeeded.
  if (output.empty()) {
    if (!a_query.status) {  // dig missing or failing without a word
      answer.verdict = Verdict::failed;
      answer.why = "dig: " + a_query.status.error().message();
    }
    return answer;
  }
  answer.verdict = Verdict::failed;
  std::vector<std::array<int, 4>> addresses;
  for (std::string_view line : split(output, '\n')) {
    const std::string text = lib::trim(line);
    // One such line fails the whole answer, even if addresses were read before it.
    if (text.rfind(";;", 0) == 0) {
      answer.why = "dig: " + text;
      return answer;
    }
    if (auto address = parse_ipv4(text)) {
      addresses.push_back(*address);
    }  // other lines are the names of a CNAME chain
  }
  if (addresses.empty()) {
    answer.why = "no address in the answer";
    return answer;
  }
  for (const auto& a : addresses) {
    const std::string text = fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
    if (a[0] != 127) {
      answer.why =
          "answer " + text + " lies outside 127.0.0.0/8: an error of the list, not a listing";
      return answer;
    }
    if (a[1] == 255 && a[2] == 255) {
      answer.why =
          "answer " + text +
          " is the list refusing the query (public or unregistered resolver), not a listing";
      return answer;
    }
  }
  answer.verdict = Verdict::listed;
  return answer;
}

}  // namespace rblcheck

/*
 * Builds a complete mail as one string with CRLF line ends. compose runs each header value through
 * encode_header_value and then fold_header, and the body through quoted_printable. The order
 * matters: folding breaks at white space, and encoding leaves single spaces between encoded words
 * where a long header can be broken. Nothing is kept between calls; apart from the arguments, the
 * result depends on the local time zone used for the date.
 */
#include "mail/mime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace mail {

namespace {

// Shared by header folding and body lines; the CRLF is not counted.
constexpr std::size_t k_max_line = 76;
constexpr std::string_view k_word_start = "=?UTF-8?q?";
constexpr std::string_view k_word_end = "?=";
// Room for the encoded text of one encoded word of at most 75 characters.
constexpr std::size_t k_max_word_text = 75 - k_word_start.size() - k_word_end.size();

bool is_space(char c) {
  return c == ' ' || c == '\t';
}

bool needs_encoding(std::string_view word) {
  for (char c : word) {
    const auto b = static_cast<unsigned char>(c);
    // CR and LF count as needing encoding, so a line break inside a subject or address comes out
    // as =0D=0A within an encoded word and cannot start a new header.
    if ((b < 0x20 && b != '\t') || b > 0x7E) {
      return true;
    }
  }
  // Plain text holding this mark could be taken for an encoded word by the reader, so it is
  // encoded itself.
  return word.find("=?") != std::string_view::npos;
}

std::string hex_escape(unsigned char b) {
  return fmt::format("={:02X}", b);
}

// Length of the UTF-8 character starting `text` (1 for a byte that does not start one), so that
// no encoded word splits a character.
std::size_t char_length(std::string_view text) {
  // `text` must not be empty; the loop in encoded_words guarantees that.
  const auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t length = 1;
  if ((b0 & 0xE0U) == 0xC0U) {
    length = 2;
  } else if ((b0 & 0xF0U) == 0xE0U) {
    length = 3;
  } else if ((b0 & 0xF8U) == 0xF0U) {
    length = 4;
  }
  for (std::size_t i = 1; i < length; ++i) {
    // A cut or broken sequence counts as one byte: 0xC3 followed by "a" gives 1, and the "a" is
    // then encoded on its own.
    if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0U) != 0x80U) {
      return 1;
    }
  }
  return length;
}

// Q encoding of one character, with only the characters that RFC 2047 allows in every header
// context (a phrase of an address included) left as they are.
std::string q_encode(std::string_view character) {
  std::string out;
  for (char c : character) {
    const auto b = static_cast<unsigned char>(c);
    // The range check keeps bytes above ASCII escaped even if the current locale calls them
    // letters.
    if (std::isalnum(b) != 0 && b < 0x80) {
      out += c;
    } else if (c == ' ') {
      // The underscore stands for a space here, so a real underscore falls through to the escape
      // and becomes =5F.
      out += '_';
    } else if (std::string_view("!*+-/").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += hex_escape(b);
    }
  }
  return out;
}

// `text` as encoded words separated by single spaces (white space between encoded words is not
// part of the decoded text); the first word's encoded text takes at most `first_room` characters.
std::string encoded_words(std::string_view text, std::size_t first_room) {
  std::vector<std::string> words(1);
  while (!text.empty()) {
    const std::size_t length = char_length(text);
    std::string piece = q_encode(text.substr(0, length));
    text.remove_prefix(length);
    const std::size_t room = words.size() == 1 ? first_room : k_max_word_text;
    // Each "é" becomes =C3=A9, 6 characters, so a word with room for 63 takes ten of them and the
    // eleventh opens the next. An empty word accepts its first piece whatever the room, so a first
    // room of 0 does not produce an encoded word without text.
    if (!words.back().empty() && words.back().size() + piece.size() > room) {
      words.emplace_back();
    }
    words.back() += piece;
  }
  std::string out;
  for (const auto& word : words) {
    out += (out.empty() ? "" : " ") + std::string(k_word_start) + word + std::string(k_word_end);
  }
  return out;
}

struct Token {
  std::string_view text;
  bool space;
};

// Splits into alternating runs of white space and non-space, which encode_header_value relies on
// when it steps by two. The tokens are views into `value`, which must outlive them.
std::vector<Token> tokens(std::string_view value) {
  std::vector<Token> out;
  while (!value.empty()) {
    const bool space = is_space(value[0]);
    std::size_t end = 0;
    while (end < value.size() && is_space(value[end]) == space) {
      ++end;
    }
    out.push_back({value.substr(0, end), space});
    value.remove_prefix(end);
  }
  return out;
}

void encode_line(std::string_view line, bool last_line, std::string& out) {
  if (line == ".") {
    out += "=2E";
  } else {
    std::size_t length = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const auto b = static_cast<unsigned char>(line[i]);
      const bool at_end = i + 1 == line.size();
      // A space or tab stays literal except as the last character, where it becomes =20 or =09.
      // Other control bytes, a stray CR included, are escaped.
      const bool literal = (b >= '!' && b <= '~' && b != '=') || (is_space(line[i]) && !at_end);
      const std::string piece = literal ? std::string(1, line[i]) : hex_escape(b);
      // One column is reserved for the "=" of a soft break, so content stops at 75. The piece is
      // tested whole, so an escape such as =C3 is not split across lines.
      if (length + piece.size() > k_max_line - 1) {
        out += "=\r\n";  // soft line break
        length = 0;
      }
      out += piece;
      length += piece.size();
    }
  }
  if (!last_line) {
    out += "\r\n";
  }
}

}  // namespace

std::string encode_header_value(std::string_view value, std::size_t first_line_used) {
  const std::size_t overhead = k_word_start.size() + k_word_end.size();
  // For "Subject: " this is 76 - 9 - 12 = 55. The test guards against unsigned wrap-around when
  // the name alone fills the line.
  const std::size_t first_room =
      first_line_used + overhead < k_max_line ? k_max_line - first_line_used - overhead : 0;
  const std::vector<Token> parts = tokens(value);
  std::string out;
  for (std::size_t i = 0; i < parts.size();) {
    if (parts[i].space || !needs_encoding(parts[i].text)) {
      out += parts[i++].text;
      continue;
    }
    // A run of words that need encoding, with the white space between them, is one encoded text.
    std::size_t end = i + 1;
    // Decoders drop white space between neighbouring encoded words, so the space in "é ü" must be
    // encoded with them. There `end` moves from 1 to 3, past the space and the second word.
    while (end + 1 < parts.size() && needs_encoding(parts[end + 1].text)) {
      end += 2;
    }
    const char* first = parts[i].text.data();
    const char* last = parts[end - 1].text.data() + parts[end - 1].text.size();
    // Just a run that begins the value shares its line with the header name; later ones can be
    // folded onto a fresh line. The minimum matters when nothing precedes the value: 76 - 12 is
    // 64, one more than a word may hold.
    out += encoded_words(std::string_view(first, static_cast<std::size_t>(last - first)),
                         i == 0 ? std::min(first_room, k_max_word_text) : k_max_word_text);
    i = end;
  }
  return out;
}

std::string fold_header(std::string_view name, std::string_view encoded_value) {
  // Segments: the name with the first word, then each white-space run with the word after it.
  const std::string line = std::string(name) + ": " + std::string(encoded_value);
  std::vector<std::string_view> segments;
  const std::string_view text = line;
  std::size_t start = 0;
  // Starting behind "name: " keeps the first word on the name's line. An empty value still yields
  // one segment.
  std::size_t pos = name.size() + 2;
  while (pos <= text.size()) {
    while (pos < text.size() && is_space(text[pos])) {
      ++pos;
    }
    while (pos < text.size() && !is_space(text[pos])) {
      ++pos;
    }
    segments.push_back(text.substr(start, pos - start));
    start = pos;
    if (pos == text.size()) {
      break;
    }
  }
  std::string out;
  std::size_t length = 0;
  for (std::string_view segment : segments) {
    // Later segments begin with their own white space, so a break before one gives the leading
    // blank that marks a continuation line. The check on `length` avoids an empty line before an
    // overlong first segment.
    if (length > 0 && length + segment.size() > k_max_line) {
      out += "\r\n";
      length = 0;
    }
    out += segment;
    length += segment.size();
  }
  return out;
}

std::string quoted_printable(std::string_view text) {
  std::string out;
  while (true) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    // Text ending in a line feed leaves an empty last line, which adds nothing: "a\n" becomes "a"
    // and one CRLF.
    encode_line(line, end == std::string_view::npos, out);
    if (end == std::string_view::npos) {
      return out;
    }
    text.remove_prefix(end + 1);
  }
}

std::string rfc5322_date(std::time_t when) {
  // Fixed English names, because strftime would follow the locale.
  static constexpr std::array<const char*, 7> k_days = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> k_months = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  ::localtime_r(&when, &tm);
  const long offset_minutes = tm.tm_gmtoff / 60;
  // The sign is split off so that hours and minutes are both positive: -12600 seconds is -210
  // minutes, written as -0330.
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} {}{:02}{:02}",
                     k_days.at(static_cast<std::size_t>(tm.tm_wday)), tm.tm_mday,
                     k_months.at(static_cast<std::size_t>(tm.tm_mon)), tm.tm_year + 1900,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, offset_minutes < 0 ? '-' : '+',
                     magnitude / 60, magnitude % 60);
}

std::string compose(const Message& message, std::time_t when) {
  std::string out;
  const auto header = [&out](std::string_view name, std::string_view value) {
    // The 2 counts the colon and space that fold_header puts after the name.
    out += fold_header(name, encode_header_value(value, name.size() + 2));
    out += "\r\n";
  };
  header("Mime-Version", "1.0");
  header("Date", rfc5322_date(when));
  header("From", message.from);
  header("To", message.to);
  header("Subject", message.subject);
  header("Content-Type", "text/plain; charset=UTF-8");
  header("Content-Transfer-Encoding", "quoted-printable");
  // The empty line separates the headers from the body.
  out += "\r\n";
  out += quoted_printable(message.body);
  return out;
}

}  // namespace mail

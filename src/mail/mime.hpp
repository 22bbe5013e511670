#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace mail {

// The plain-text MIME messages the program sends. Written here rather than with a library: the
// message is small and fixed (five headers, one quoted-printable UTF-8 part, CRLF line ends), and
// each encoder below is tested against an independent MIME parser.

struct Message {
  std::string from;
  std::string to;
  std::string subject;
  std::string body;
};

// `value` as it stands in a header: words holding a byte outside printable ASCII (tab excepted),
// or the sequence "=?", become RFC 2047 encoded words (UTF-8, Q encoding, at most 75 characters
// each); other words and the white space between them stay as they are. `first_line_used`
// characters ("Subject: ") stand before the value, so an encoded word that begins it is made
// short enough for its line.
std::string encode_header_value(std::string_view value, std::size_t first_line_used);

// "`name`: `value`" folded at white space so that no line exceeds 76 characters where the words
// allow; lines joined by CRLF, no line end after the last.
std::string fold_header(std::string_view name, std::string_view encoded_value);

// `text` in quoted-printable form: lines of at most 76 characters, "=" and every byte outside
// printable ASCII escaped, white space escaped before a line end, each line feed (or CRLF) of
// `text` written as CRLF. A line holding a lone "." is escaped too, so no mailer reads it as the
// end of the message.
std::string quoted_printable(std::string_view text);

// `when` in local time as RFC 5322 writes it: "Mon, 02 Jan 2006 15:04:05 -0700".
std::string rfc5322_date(std::time_t when);

// The whole message, CRLF line ends, dated `when`.
std::string compose(const Message& message, std::time_t when);

}  // namespace mail

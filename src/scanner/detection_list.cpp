#include "scanner/detection_list.hpp"

#include "lib/log.hpp"

namespace scanner {

namespace delimited = lib::delimited;

std::optional<delimited::Record> InfectedListReader::next_quarantined() {
  delimited::Reader reader(m_text.substr(m_pos), ':', delimited::Quotes::strict);
  delimited::ReadResult result = reader.next();
  m_pos += reader.offset();
  if (result.error == delimited::ReadError::end_of_file) {
    return std::nullopt;
  }
  if (result.error == delimited::ReadError::syntax) {
    LOG_ERROR(result.message);
    return delimited::Record{};
  }
  return std::move(result.record);
}

std::optional<delimited::Record> InfectedListReader::next() {
  if (m_kind == ListKind::quarantined) {
    return next_quarantined();
  }
  for (;;) {
    if (m_pos >= m_text.size()) {
      return std::nullopt;
    }
    const std::size_t line_end = m_text.find('\n', m_pos);
    const std::size_t next_line = line_end == std::string_view::npos ? m_text.size() : line_end + 1;
    std::string_view line = m_text.substr(m_pos, next_line - m_pos);

    if (line.front() == '"') {
      // A quoted first field, as the list's writer quotes a path: it may go on over lines.
      delimited::Reader reader(m_text.substr(m_pos), ':', delimited::Quotes::strict);
      delimited::ReadResult result = reader.next();
      m_pos += reader.offset();
      if (result.error == delimited::ReadError::end_of_file) {
        return std::nullopt;
      }
      return result.error == delimited::ReadError::syntax ? delimited::Record{} : result.record;
    }

    // Anything else is one line.
    m_pos = next_line;
    delimited::Reader reader(line, ':', delimited::Quotes::strict);
    delimited::ReadResult result = reader.next();
    if (result.error == delimited::ReadError::end_of_file) {
      continue;  // a blank line
    }
    if (result.ok() && result.record.size() == 2) {
      return result.record;
    }
    if (line.back() == '\n') {
      line.remove_suffix(1);
    }
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (const std::size_t split = line.rfind(": "); split != std::string_view::npos) {
      return delimited::Record{std::string(line.substr(0, split)),
                               std::string(line.substr(split + 2))};
    }
    return result.error == delimited::ReadError::syntax ? delimited::Record{} : result.record;
  }
}

}  // namespace scanner

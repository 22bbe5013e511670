#include "service/protocol.hpp"

#include <charconv>

namespace service {

namespace {

struct KindName {
  Kind kind;
  std::string_view name;
};

constexpr KindName k_kinds[] = {
    {Kind::clean, "clean"},     {Kind::clamav, "clamav"}, {Kind::engine, "engine"},
    {Kind::skipped, "skipped"}, {Kind::error, "error"},   {Kind::busy, "busy"},
    {Kind::pong, "pong"},
};

bool read_size(std::string_view& text, std::size_t& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) {
    return false;
  }
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

}  // namespace

std::string encode_request(const Request& request) {
  return std::string(k_magic) + " " + std::to_string(request.path.size()) + " " +
         std::to_string(request.account.size()) + "\n" + request.path + request.account;
}

lib::Result<Request> decode_request(std::string_view data, std::size_t& missing) {
  missing = 0;
  if (data == k_ping) {
    return Request{{}, {}, true};
  }
  const std::size_t line_end = data.find('\n');
  if (line_end == std::string_view::npos) {
    if (data.size() > k_magic.size() + 32) {
      return lib::Error("malformed request");
    }
    missing = 1;
    return lib::Error("incomplete request");
  }
  std::string_view header = data.substr(0, line_end);
  if (!header.starts_with(k_magic) || header.substr(k_magic.size(), 1) != " ") {
    return lib::Error("malformed request");
  }
  header.remove_prefix(k_magic.size() + 1);
  std::size_t path_size = 0;
  std::size_t account_size = 0;
  bool well_formed = read_size(header, path_size) && header.substr(0, 1) == " ";
  if (well_formed) {
    header.remove_prefix(1);
    well_formed = read_size(header, account_size) && header.empty();
  }
  if (!well_formed) {
    return lib::Error("malformed request");
  }
  if (path_size == 0 || path_size > k_max_path || account_size > k_max_account) {
    return lib::Error("malformed request: a path of 1 to " + std::to_string(k_max_path) +
                      " bytes and an account of at most " + std::to_string(k_max_account));
  }
  const std::string_view body = data.substr(line_end + 1);
  if (body.size() < path_size + account_size) {
    missing = path_size + account_size - body.size();
    return lib::Error("incomplete request");
  }
  if (body.size() > path_size + account_size) {
    return lib::Error("malformed request: bytes after the account");
  }
  return Request{std::string(body.substr(0, path_size)),
                 std::string(body.substr(path_size, account_size))};
}

std::string encode_reply(const Reply& reply) {
  std::string text = reply.text;
  for (char& c : text) {
    if (c == '\n' || c == '\t') {
      c = ' ';
    }
  }
  for (const KindName& k : k_kinds) {
    if (k.kind == reply.kind) {
      return std::string(k.name) + "\t" + text + "\n";
    }
  }
  return "error\tunknown reply\n";
}

lib::Result<Reply> decode_reply(std::string_view line) {
  if (line.empty() || line.back() != '\n') {
    return lib::Error("incomplete reply");
  }
  line.remove_suffix(1);
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos) {
    return lib::Error("malformed reply");
  }
  const std::string_view name = line.substr(0, tab);
  for (const KindName& k : k_kinds) {
    if (k.name == name) {
      return Reply{k.kind, std::string(line.substr(tab + 1))};
    }
  }
  return lib::Error("malformed reply");
}

}  // namespace service

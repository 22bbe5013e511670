#include "lib/http.hpp"

#include "lib/exec.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

namespace lib {

namespace {

// The client is the system's curl command rather than the library: the command reads the host's
// own certificate store and proxy settings wherever the program runs, and a program linked
// without shared libraries can still reach HTTPS servers.
// curl's exit status for a body over --max-filesize.
constexpr std::string_view k_too_long_status = "exit status 63";

struct Response {
  long status = 0;
  std::string body;
};

// Sends an HTTP GET for `url` with the program's client settings and returns the response status
// and body. With `max_size`, a longer body is an error. With `body_fd`, curl writes the body
// there as it arrives, and the response's body stays empty.
Result<Response> perform_get(const std::string& url, std::optional<std::size_t> max_size,
                             int body_fd = -1) {
  // A streamed body goes to the child's descriptor 3, so that standard output keeps the status
  // alone; "%{stderr}" of --write-out would do the same, but not with the curl of EL 8.
  Args argv{"curl",
            "--silent",
            "--location",
            "--max-redirs",
            "10",
            "--proto",
            "=http,https",
            "--proto-redir",
            "=http,https",
            "--output",
            body_fd >= 0 ? "/proc/self/fd/3" : "-",
            "--write-out",
            "\n%{http_code}\n%{errormsg}"};
  if (max_size) {
    argv.insert(argv.end(), {"--max-filesize", std::to_string(*max_size)});
  }
  argv.insert(argv.end(), {"--url", url});
  Command command{argv, std::nullopt, Stream::capture, -1, Stream::discard};
  command.fd3 = body_fd;
  ExecResult result = run(command);
  // The output ends with the status line and curl's own error message (empty on success, and
  // always empty from a curl older than 7.75, which then shows as its exit status).
  const std::size_t message_at = result.output.rfind('\n');
  const std::size_t end = message_at == std::string::npos || message_at == 0
                              ? std::string::npos
                              : result.output.rfind('\n', message_at - 1);
  const bool too_long = !result.status && result.status.error().message() == k_too_long_status;
  if (too_long || (max_size && end != std::string::npos && end > *max_size)) {
    return Error("Get \"" + url + "\": body longer than " + std::to_string(*max_size) + " bytes");
  }
  if (!result.status || end == std::string::npos) {
    std::string cause = end == std::string::npos ? "" : result.output.substr(message_at + 1);
    if (cause.empty()) {
      cause = result.status ? "no response status" : result.status.error().message();
    }
    return Error("Get \"" + url + "\": " + cause);
  }
  Response response;
  response.status = std::strtol(result.output.c_str() + end + 1, nullptr, 10);
  result.output.resize(end);
  response.body = std::move(result.output);
  return response;
}

Status check_status(const std::string& url, long status) {
  if (status < 200 || status > 299) {
    return Error("Get \"" + url + "\": response status " + std::to_string(status));
  }
  return Status::ok();
}

}  // namespace

Result<std::string> GetURLContent(const std::string& url) {
  auto response = perform_get(url, std::nullopt);
  if (!response) {
    return response.error();
  }
  return trim(response->body);
}

Result<std::string> download(const std::string& url, std::size_t max_size) {
  auto response = perform_get(url, max_size);
  if (!response) {
    return response.error();
  }
  TRY(check_status(url, response->status));
  return std::move(response->body);
}

Status download_to_fd(const std::string& url, int fd) {
  auto response = perform_get(url, std::nullopt, fd);
  if (!response) {
    return response.error();
  }
  return check_status(url, response->status);
}

std::string url_escape(std::string_view text) {
  static constexpr char k_digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += k_digits[byte >> 4U];
      out += k_digits[byte & 0xFU];
    }
  }
  return out;
}

}  // namespace lib

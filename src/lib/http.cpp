#include "lib/http.hpp"

#include "lib/exec.hpp"

#include <cstdlib>
#include <string_view>

namespace lib {

namespace {

// The client is the system's curl command rather than the library: the command reads the host's
// own certificate store and proxy settings wherever the program runs, and a program linked
// without shared libraries can still reach HTTPS servers.

// The time the program grants curl past its own time limit before ending it itself.
constexpr std::chrono::seconds k_grace{5};

constexpr long k_not_found = 404;

struct Response {
  long status = 0;
};

// Whether the page of an error status (400 and up) is read as the body, or left unread: then
// its size never counts against the limits, and the status is the error.
enum class ErrorPages { read, skip };

Args client_arguments(const std::string& url, const TransferLimits& limits) {
  const bool https = url.starts_with("https://");
  // The body goes to the child's descriptor 3, a pipe the program reads, so that standard output
  // keeps the status alone; "%{stderr}" of --write-out would do the same, but not with the curl
  // of EL 8.
  return {"curl",
          "--silent",
          "--location",
          "--max-redirs",
          "10",
          "--proto",
          limits.https_only ? "=https" : "=http,https",
          "--proto-redir",
          limits.https_only || https ? "=https" : "=http,https",
          "--max-time",
          std::to_string(limits.max_time.count()),
          "--speed-limit",
          std::to_string(limits.low_speed_bytes),
          "--speed-time",
          std::to_string(limits.low_speed_time.count()),
          "--output",
          "/proc/self/fd/3",
          "--write-out",
          "\n%{http_code}\n%{errormsg}",
          "--url",
          url};
}

// Sends an HTTP GET for `url` and hands the body to `reader` as it arrives; returns the response
// status.
Result<Response> perform_get(const std::string& url, const TransferLimits& limits, ErrorPages pages,
                             const BodyReader& reader) {
  std::size_t received = 0;
  Args arguments = client_arguments(url, limits);
  if (pages == ErrorPages::skip) {
    arguments.insert(arguments.begin() + 1, "--fail");
  }
  Command command{std::move(arguments), std::nullopt, Stream::capture, -1, Stream::discard};
  bool too_long = false;
  command.fd3_reader = [&](std::string_view piece) -> Status {
    received += piece.size();
    if (received > limits.max_bytes) {
      too_long = true;
      return Error("body longer than " + std::to_string(limits.max_bytes) + " bytes");
    }
    return reader(piece);
  };
  command.time_limit = limits.max_time + k_grace;
  ExecResult result = run(command);
  if (too_long) {
    return Error("Get \"" + url + "\": body longer than " + std::to_string(limits.max_bytes) +
                 " bytes");
  }
  // The output ends with the status line and curl's own error message (empty on success, and
  // always empty from a curl older than 7.75, which then shows as its exit status).
  const std::size_t message_at = result.output.rfind('\n');
  const std::size_t end = message_at == std::string::npos || message_at == 0
                              ? std::string::npos
                              : result.output.rfind('\n', message_at - 1);
  const long status =
      end == std::string::npos ? 0 : std::strtol(result.output.c_str() + end + 1, nullptr, 10);
  // With the error page left unread, curl ends with a failure of its own after such a status.
  if (!result.status && pages == ErrorPages::skip && status >= 400) {
    return Response{status};
  }
  if (!result.status || end == std::string::npos) {
    std::string cause = end == std::string::npos ? "" : result.output.substr(message_at + 1);
    if (cause.empty()) {
      cause = result.status ? "no response status" : result.status.error().message();
    }
    return Error("Get \"" + url + "\": " + cause);
  }
  return Response{status};
}

Status check_status(const std::string& url, long status) {
  if (status < 200 || status > 299) {
    return Error("Get \"" + url + "\": response status " + std::to_string(status));
  }
  return Status::ok();
}

}  // namespace

Result<std::string> GetURLContent(const std::string& url) {
  std::string body;
  auto response =
      perform_get(url, TransferLimits{}, ErrorPages::read, [&body](std::string_view piece) {
        body.append(piece);
        return Status::ok();
      });
  if (!response) {
    return response.error();
  }
  return trim(body);
}

Status fetch(const std::string& url, const TransferLimits& limits, const BodyReader& reader) {
  auto response = perform_get(url, limits, ErrorPages::skip, reader);
  if (!response) {
    return response.error();
  }
  return check_status(url, response->status);
}

Result<std::string> download(const std::string& url, const TransferLimits& limits) {
  std::string body;
  TRY(fetch(url, limits, [&body](std::string_view piece) {
    body.append(piece);
    return Status::ok();
  }));
  return body;
}

Result<std::optional<std::string>> download_if_published(const std::string& url,
                                                         const TransferLimits& limits) {
  std::string body;
  auto response = perform_get(url, limits, ErrorPages::skip, [&body](std::string_view piece) {
    body.append(piece);
    return Status::ok();
  });
  if (!response) {
    return response.error();
  }
  if (response->status == k_not_found) {
    return std::optional<std::string>();
  }
  TRY(check_status(url, response->status));
  return std::optional<std::string>(std::move(body));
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

#include "scanner/service_scan.hpp"

#include "service/client.hpp"

#include "lib/log.hpp"
#include "lib/printable.hpp"
#include "lib/safe_path.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <variant>

namespace scanner {

namespace {

constexpr std::string_view k_unofficial = ".UNOFFICIAL";

std::string without_unofficial(std::string name) {
  if (name.ends_with(k_unofficial)) {
    name.resize(name.size() - k_unofficial.size());
  }
  return name;
}

malware::FileVerdict skipped_verdict(std::string_view text) {
  // "<0|1> <why>"
  malware::FileVerdict verdict;
  verdict.unreadable = text.starts_with('1');
  verdict.skipped = std::string(text.size() > 2 ? text.substr(2) : std::string_view("skipped"));
  return verdict;
}

}  // namespace

bool service_enabled(const ScanContext& ctx) {
  return ctx.env.deployment.scan_service && !ctx.env.layout.scan_service_socket.empty();
}

bool service_enabled_for_batch(const ScanContext& ctx, std::int64_t files) {
  const config::Deployment& deployment = ctx.env.deployment;
  return service_enabled(ctx) && deployment.scan_service_batches &&
         (deployment.scan_service_every_batch || files <= deployment.scan_service_batch_files);
}

std::optional<ServiceVerdict> ask_service(const ScanContext& ctx, const std::string& path,
                                          std::atomic<bool>* down) {
  const std::string full = lib::safe_path::listed_path(path);
  const lib::Fd fd = lib::safe_path::open_regular_file(full);
  if (!fd) {
    LOG_DEBUG("Scan service not asked about ", lib::printable(path), ": ", std::strerror(errno),
              "; scanning here");
    return std::nullopt;
  }
  return ask_service_open(ctx, path, fd.get(), down);
}

std::optional<ServiceVerdict> ask_service_open(const ScanContext& ctx, const std::string& path,
                                               int fd, std::atomic<bool>* down) {
  const service::Request request{path, ctx.env.account ? ctx.env.account->name : std::string()};
  // The service's own time-out, and a little more for the reply to come back.
  const auto timeout = std::chrono::seconds(ctx.env.deployment.scan_service_timeout + 5);
  auto answer = service::ask(ctx.env.layout.scan_service_socket, fd, request, timeout);
  if (auto* unanswered = std::get_if<service::Unanswered>(&answer)) {
    if (down != nullptr && unanswered->down) {
      *down = true;
    }
    LOG_DEBUG("Scan service gave no verdict on ", lib::printable(path), ": ",
              unanswered->error.message(), "; scanning here");
    return std::nullopt;
  }
  const service::Reply& reply = std::get<service::Reply>(answer);
  ServiceVerdict verdict;
  switch (reply.kind) {
    case service::Kind::clamav:
      verdict.clamav = without_unofficial(reply.text);
      break;
    case service::Kind::engine:
      verdict.engine.name = reply.text;
      break;
    case service::Kind::skipped:
      verdict.engine = skipped_verdict(reply.text);
      break;
    default:
      break;
  }
  return verdict;
}

}  // namespace scanner

// torvelund_bench_update: what checking a signed update costs beside the download itself.
//
//   torvelund_bench_update [--signatures N] [--files F] [--runs R] [--clamscan PATH]
//
// Publishes a set of N ClamAV body signatures (default 10,000) in F files (default 10) with a
// signed manifest on a local HTTP server (python3 -m http.server on 127.0.0.1), then, R times
// (default 15): downloads the manifest and every file through the program's bounded client
// (curl), the download itself; verifies the manifest's Ed25519 signature and every file's size
// and SHA-256, the checks signing adds; and loads the whole set with clamscan, the check that
// refuses a set ClamAV cannot load. Prints the median and range of each. A download over the
// loopback is the fastest there is: over a real network the checks weigh less still.

#include "update/statement.hpp"
#include <netinet/in.h>

#include "crypt/signature.hpp"
#include "lib/files.hpp"
#include "lib/http.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::size_t signatures = 10000;
  std::size_t files = 10;
  std::size_t runs = 15;
  std::string clamscan = "clamscan";
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--signatures") {
      options.signatures = std::stoul(argv[i + 1]);
    } else if (flag == "--files") {
      options.files = std::stoul(argv[i + 1]);
    } else if (flag == "--runs") {
      options.runs = std::stoul(argv[i + 1]);
    } else if (flag == "--clamscan") {
      options.clamscan = argv[i + 1];
    }
  }
  return options;
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

struct Figures {
  double median = 0;
  double low = 0;
  double high = 0;
};

Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front(), ms.back()};
}

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / fmt::format("torvelund-update-bench-{}", ::getpid());
  std::filesystem::create_directories(root);

  // The set: N distinct body signatures in F files, and its signed manifest.
  const crypto::KeyPair keys = *crypto::generate_ed25519();
  update::Manifest manifest{"db", 2, std::time(nullptr) + 86400, {}};
  std::vector<std::string> contents;
  std::size_t total_bytes = 0;
  for (std::size_t f = 0; f < options.files; ++f) {
    std::string content;
    for (std::size_t s = f; s < options.signatures; s += options.files) {
      content += fmt::format("Bench.Sig.{}-1:0:*:{}\n", s, lib::sha256_hex(std::to_string(s)));
    }
    const std::string name = fmt::format("bench-{}.ndb", f);
    std::ignore = lib::write_file(root / name, content, 0644);
    manifest.files.push_back({lib::sha256_hex(content), content.size(), name});
    total_bytes += content.size();
    contents.push_back(std::move(content));
  }
  const std::string manifest_text = *update::write_manifest(manifest, keys.private_pem);
  std::ignore = lib::write_file(root / "manifest.txt", manifest_text, 0644);
  std::ignore = lib::write_file(root / "probe", "", 0644);

  const int port = free_port();
  const pid_t server = ::fork();
  if (server == 0) {
    const std::string port_text = std::to_string(port);
    const std::string dir = root.string();
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execlp("python3", "python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
             dir.c_str(), port_text.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  const std::string base = fmt::format("http://127.0.0.1:{}/", port);
  for (int tries = 0; tries < 100 && !lib::download(base + "probe", {}); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  std::vector<double> download_ms;
  std::vector<double> verify_ms;
  std::vector<double> clamscan_ms;
  bool all_verified = true;
  for (std::size_t run = 0; run < options.runs; ++run) {
    // The download: the manifest and each file, as the updater takes them.
    auto start = Clock::now();
    std::vector<std::string> received;
    auto text = lib::download(base + "manifest.txt", {});
    for (const auto& file : manifest.files) {
      lib::TransferLimits limits;
      limits.max_bytes = file.size;
      received.push_back(lib::download(base + file.name, limits).value_or(""));
    }
    download_ms.push_back(since(start));

    // The checks signing adds: the manifest's signature and its lines, each file's digest.
    start = Clock::now();
    auto read = update::read_manifest(text.value_or(""), keys.public_pem);
    all_verified = all_verified && read.has_value();
    for (std::size_t i = 0; read && i < read->files.size(); ++i) {
      all_verified = all_verified && received[i].size() == read->files[i].size &&
                     lib::sha256_hex(received[i]) == read->files[i].sha256;
    }
    verify_ms.push_back(since(start));

    // The set check: ClamAV loads the whole set once.
    start = Clock::now();
    const std::string command =
        fmt::format("{} --no-summary --database={} {}/probe >/dev/null 2>&1", options.clamscan,
                    root.string(), root.string());
    const int status = std::system(command.c_str());
    clamscan_ms.push_back(since(start));
    all_verified = all_verified && status == 0;
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  std::filesystem::remove_all(root);

  const Figures download = figures(download_ms);
  const Figures verify = figures(verify_ms);
  const Figures clamscan = figures(clamscan_ms);
  fmt::print("update of {} signatures in {} files ({} bytes), {} runs, median [min-max] ms\n",
             options.signatures, options.files, total_bytes, options.runs);
  fmt::print("  download (manifest and files, curl, 127.0.0.1):  {:8.2f} [{:.2f}-{:.2f}]\n",
             download.median, download.low, download.high);
  fmt::print(
      "  signature and SHA-256 checks:                     {:8.2f} [{:.2f}-{:.2f}]  "
      "{:.1f}% of the download\n",
      verify.median, verify.low, verify.high, 100.0 * verify.median / download.median);
  fmt::print(
      "  ClamAV set check (clamscan loads the set):        {:8.2f} [{:.2f}-{:.2f}]  "
      "{:.1f}% of the download\n",
      clamscan.median, clamscan.low, clamscan.high, 100.0 * clamscan.median / download.median);
  fmt::print("  every run verified and loaded: {}\n", all_verified ? "yes" : "NO");
  return all_verified ? 0 : 1;
}

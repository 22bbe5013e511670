// torvelund_bench_clamd_fildes SOCKET LIST SESSIONS: the product's clamd alone over the files of
// LIST (one path a line), each opened here without following links and handed over as its
// descriptor (FILDES), SESSIONS connections (IDSESSION) in parallel, one thread each. Prints the
// files, the detections and the wall seconds: what ClamAV costs a batch through clamd before any
// of the scan service's own work, beside clamscan processes over the same list.

#include "service/clamd.hpp"

#include "lib/safe_path.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: torvelund_bench_clamd_fildes SOCKET LIST SESSIONS\n", stderr);
    return 2;
  }
  const std::string socket = argv[1];
  std::vector<std::string> paths;
  {
    std::ifstream list(argv[2]);
    for (std::string line; std::getline(list, line);) {
      paths.push_back(std::move(line));
    }
  }
  const int sessions = std::max(1, std::atoi(argv[3]));
  std::atomic<std::size_t> next = 0;
  std::atomic<long> found = 0;
  std::atomic<long> failed = 0;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < sessions; ++i) {
    threads.emplace_back([&] {
      service::clamd::Session session(socket);
      for (std::size_t n = next++; n < paths.size(); n = next++) {
        const lib::Fd fd = lib::safe_path::open_regular_file(paths[n]);
        auto verdict = fd ? session.scan(fd.get(), std::chrono::seconds(30))
                          : lib::Result<service::clamd::Verdict>(lib::Error("not opened"));
        if (!verdict) {
          ++failed;
        } else if (!verdict->name.empty()) {
          ++found;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu %ld %ld %.3f\n", paths.size(), found.load(), failed.load(), seconds);
  return failed == 0 ? 0 : 1;
}

// Feeds every file of a corpus directory to one fuzz target, so that the normal suite, built by
// any compiler, runs the seeds and every input that once found a fault. A broken invariant or a
// crash aborts the run and fails the test.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_TARGET(name) \
  extern "C" int fuzz_target_##name(const std::uint8_t* data, std::size_t size);
#include "targets.def"
#undef FUZZ_TARGET

namespace {

using Target = int (*)(const std::uint8_t*, std::size_t);

struct NamedTarget {
  std::string_view name;
  Target target;
};

#define FUZZ_TARGET(name) {#name, &fuzz_target_##name},
const NamedTarget k_targets[] = {
#include "targets.def"
};
#undef FUZZ_TARGET

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TARGET CORPUS_DIRECTORY\n", argv[0]);
    return 2;
  }
  Target target = nullptr;
  for (const auto& t : k_targets) {
    if (t.name == argv[1]) {
      target = t.target;
    }
  }
  if (target == nullptr) {
    std::fprintf(stderr, "unknown fuzz target %s\n", argv[1]);
    return 2;
  }
  std::error_code error;
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(argv[2], error)) {
    if (entry.is_regular_file()) {
      inputs.push_back(entry.path());
    }
  }
  if (error || inputs.empty()) {
    std::fprintf(stderr, "no corpus in %s: %s\n", argv[2], error.message().c_str());
    return 1;
  }
  std::sort(inputs.begin(), inputs.end());
  for (const auto& input : inputs) {
    std::ifstream in(input, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    std::fprintf(stderr, "%s\n", input.filename().c_str());
    target(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("%zu inputs of %s replayed\n", inputs.size(), argv[1]);
  return 0;
}

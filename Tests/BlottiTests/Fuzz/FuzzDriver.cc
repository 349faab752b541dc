// A bounded stand-in for libFuzzer where the compiler has none: it feeds the target its seeds
// and a fixed number of deterministic mutations of them, so a CTest run is repeatable.
#include "FuzzDriver.hpp"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

void mutate(std::vector<std::uint8_t> &b, std::mt19937_64 &rng) {
  // Gives an index below n, and 0 for n == 0, where the modulo would divide by zero.
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  static const std::uint32_t interesting[] = {
      0, 1, 2, 0x7F, 0x80, 0xFF, 0x7FFF, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 21};
  switch (rng() % 7) {
  case 0:
    if (!b.empty()) {
      b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    }
    break;
  case 1:
    if (!b.empty()) {
      b[pick(b.size())] = static_cast<std::uint8_t>(rng());
    }
    break;
  case 2:
    // There are size + 1 places to insert, so the new byte can also land at the end, and an empty
    // input gets its first byte.
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)),
             static_cast<std::uint8_t>(rng()));
    break;
  case 3:
    if (!b.empty()) {
      b.erase(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size())));
    }
    break;
  case 4:
    b.resize(pick(b.size() + 1));
    break;
  case 5:
    if (b.size() >= 4) {
      // Four bytes fit at size - 3 starting places; for a 4-byte input that is place 0 alone. The
      // size check above also keeps the unsigned subtraction from wrapping.
      std::size_t at = pick(b.size() - 3);
      std::uint32_t v = interesting[pick(std::size(interesting))];
      for (int i = 0; i < 4; ++i) {
        // Low byte first: 0x7FFF is written as FF 7F 00 00.
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
      }
    }
    break;
  default: {
    std::size_t n = pick(16);
    for (std::size_t i = 0; i < n; ++i) {
      b.push_back(static_cast<std::uint8_t>(rng()));
    }
  }
  }
}

} // namespace

int main(int argc, char **argv) {
  long runs = 10000;
  if (argc > 1) {
    std::string arg = argv[1];
    if (arg.rfind("-runs=", 0) == 0) {
      arg = arg.substr(6);
    }
    // Text that is no number reads as 0, and then just the unchanged seeds run.
    runs = std::strtol(arg.c_str(), nullptr, 10);
  }
  const auto seeds = fuzzSeeds();
  for (const auto &seed : seeds) {
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
  }
  std::mt19937_64 rng(0x5eed);
  // Without seeds the loop must not start, since the body takes a modulo by their number.
  for (long run = 0; run < runs && !seeds.empty(); ++run) {
    // A copy, so changes do not pile up from one run to the next.
    auto input = seeds[rng() % seeds.size()];
    const int rounds = 1 + static_cast<int>(rng() % 8);
    for (int r = 0; r < rounds; ++r) {
      mutate(input, rng);
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("%ld mutated inputs ran without a fault\n", runs);
  return 0;
}

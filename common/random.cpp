/*
 * One generator, built on first use and seeded once from std::random_device, serves both draws;
 * each draw holds its mutex while it uses the engine.
 */
#include "common/random.h"

#include <mutex>
#include <random>

namespace tg {
namespace {

struct Generator {
  std::mutex mu;
  std::mt19937_64 engine{std::random_device{}()};
};

Generator& generator() {
  static Generator g;
  return g;
}

}  // namespace

int64_t RandomInt63() {
  Generator& g = generator();
  std::lock_guard lock(g.mu);
  // Dropping the low bit leaves 63 bits, so the cast is never negative.
  return static_cast<int64_t>(g.engine() >> 1);
}

int64_t RandomBelow(int64_t bound) {
  if (bound <= 0) return 0;
  Generator& g = generator();
  std::lock_guard lock(g.mu);
  return std::uniform_int_distribution<int64_t>(0, bound - 1)(g.engine);
}

}  // namespace tg

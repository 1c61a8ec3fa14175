// The process-wide random generator, seeded anew at every process start. Safe to use
// from several threads.
#pragma once

#include <cstdint>

namespace tg {

// A uniformly drawn non-negative 63-bit integer.
int64_t RandomInt63();

// A uniformly drawn integer in [0, bound); 0 when bound <= 0.
int64_t RandomBelow(int64_t bound);

}  // namespace tg

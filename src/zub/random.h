// Random numbers for tracing and sampling. RandomBytes reads the kernel's
// cryptographically secure source through a small per-thread buffer, so a
// call costs a copy, not a system call; a failed read throws a tov error.
// RandomUnit draws uniformly from [0, 1) with 53 bits from a per-thread
// generator seeded from that source.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zub {

void RandomBytes(std::uint8_t* out, std::size_t n);
double RandomUnit();

}  // namespace zub

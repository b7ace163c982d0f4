#pragma once
// The stack's random generator. Its words feed session ids and key material, so they come from the
// host's cryptographic generator: a seed is taken (the stack reports that it was seeded) but never
// makes the words predictable, so two starts with the same address and clock still differ.
#include <cstdint>
#include <optional>

void ipcom_srand(std::uint32_t seed);
// A 32-bit word from the host's cryptographic generator.
std::uint32_t ipcom_random();

namespace net {

// The last seed given to the generator since the start, if any (the console and tests).
std::optional<std::uint32_t> randomSeed();
// Forgets the seed (tests).
void resetRandomSeed();

}  // namespace net

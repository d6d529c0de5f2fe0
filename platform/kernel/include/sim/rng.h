// The machine's one source of randomness. Everything that varies between runs
// (who runs next, preemption, injected faults) draws from here, so a seed
// replays a run exactly. The generator is xoshiro256** seeded by SplitMix64;
// the bounded draws are our own so that results do not depend on the standard
// library's distribution algorithms.
#pragma once

#include <cstdint>

namespace sim {

class Rng {
public:
    explicit Rng(std::uint64_t seed)
    {
        for (auto& word : state_) {
            seed += 0x9E3779B97F4A7C15ull;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            word = z ^ (z >> 31);
        }
    }

    std::uint64_t Next()
    {
        const std::uint64_t result = Rotl(state_[1] * 5, 7) * 9;
        const std::uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = Rotl(state_[3], 45);
        return result;
    }

    // Uniform in [0, bound); bound must be positive.
    std::uint64_t Below(std::uint64_t bound)
    {
        return static_cast<std::uint64_t>((static_cast<unsigned __int128>(Next()) * bound) >> 64);
    }

    // True with the given probability (0 never draws, so a disabled knob
    // leaves the sequence of draws untouched).
    bool Chance(double probability)
    {
        if (probability <= 0.0) {
            return false;
        }
        if (probability >= 1.0) {
            return true;
        }
        return static_cast<double>(Next() >> 11) * 0x1.0p-53 < probability;
    }

private:
    static std::uint64_t Rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

    std::uint64_t state_[4];
};

}  // namespace sim

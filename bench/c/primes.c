// primes.txt: trial division of 2 to 3000 by every prime found so far,
// with no early stop, which is what the workload does; the primes found
// are written out largest first.
#include "bench_common.h"

int main(int argc, char** argv) {
    const uint16_t rounds = bench_rounds(argc, argv);
    static uint16_t primes[3000];
    for (uint16_t r = 0; r < rounds; ++r) {
        size_t count = 0;
        for (uint16_t m = 2; m <= 3000; ++m) {
            unsigned zero_remainders = 0;
            for (size_t i = 0; i < count; ++i) zero_remainders += m % primes[i] == 0;
            if (zero_remainders == 0) primes[count++] = m;
        }
        while (count > 0) printf("%u\n", (unsigned)primes[--count]);
    }
    return 0;
}

// macro_nest.txt: per round, for c = 65534 down to 2 in steps of two,
// acc = rotl(acc + c), then acc = rotl(acc + 1).
#include "bench_common.h"

int main(int argc, char** argv) {
    const uint16_t rounds = bench_rounds(argc, argv);
    uint16_t acc = 0;
    for (uint16_t r = 0; r < rounds; ++r) {
        for (uint16_t c = 65534; c != 0; c = (uint16_t)(c - 2)) {
            acc = rotl16((uint16_t)(acc + c));
            acc = rotl16((uint16_t)(acc + 1));
        }
    }
    printf("%u\n", (unsigned)acc);
    return 0;
}

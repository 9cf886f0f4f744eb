// counting.txt: per round, for c = 65535 down to 1, acc = rotl(acc + c).
#include "bench_common.h"

int main(int argc, char** argv) {
    const uint16_t rounds = bench_rounds(argc, argv);
    uint16_t acc = 0;
    for (uint16_t r = 0; r < rounds; ++r)
        for (uint16_t c = 65535; c != 0; --c) acc = rotl16((uint16_t)(acc + c));
    printf("%u\n", (unsigned)acc);
    return 0;
}

// recursion.txt: a function that recurses 3000 levels deep per round, as
// the macro does.
#include "bench_common.h"

static uint16_t acc;

static void r(uint16_t count) {
    acc = rotl16((uint16_t)(acc + count));
    if (--count != 0) r(count);
    ++acc;
}

int main(int argc, char** argv) {
    const uint16_t rounds = bench_rounds(argc, argv);
    for (uint16_t i = 0; i < rounds; ++i) r(3000);
    printf("%u\n", (unsigned)acc);
    return 0;
}

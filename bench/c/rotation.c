// rotation.txt: a stack of 100,000 cells in a ring buffer, so that moving
// a cell between the top and the bottom costs no more than a push.
#include "bench_common.h"

enum { CAPACITY = 1 << 17 };  // a power of two above 100,000
static uint16_t ring[CAPACITY];
static uint32_t bottom, size;  // the top cell is at bottom + size - 1

static uint16_t* top_cell(void) { return &ring[(bottom + size - 1) % CAPACITY]; }
static void push_top(uint16_t v) {
    ++size;
    *top_cell() = v;
}
static void top_to_bottom(void) {  // $
    const uint16_t v = *top_cell();
    bottom = (bottom + CAPACITY - 1) % CAPACITY;
    ring[bottom] = v;
}
static void bottom_to_top(void) {  // s
    const uint16_t v = ring[bottom];
    bottom = (bottom + 1) % CAPACITY;
    *top_cell() = v;
}

int main(int argc, char** argv) {
    const uint16_t rounds = bench_rounds(argc, argv);
    for (int twice = 0; twice < 2; ++twice)
        for (uint16_t c = 50000; c != 0; --c) push_top(c);
    for (uint16_t r = 0; r < rounds; ++r) {
        for (uint16_t c = 65535; c != 0; --c) {
            for (int k = 0; k < 4; ++k) top_to_bottom();
            ++*top_cell();
            for (int k = 0; k < 4; ++k) top_to_bottom();
            ++*top_cell();
            bottom_to_top();
        }
    }
    printf("%u %u %u\n", (unsigned)(uint16_t)size, (unsigned)*top_cell(), (unsigned)ring[bottom]);
    return 0;
}

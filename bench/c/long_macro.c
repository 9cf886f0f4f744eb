// long_macro.txt: a macro of 80 copies of a 50-command unit on two cells,
// called once per round. Each helper below is one command (or a command and
// the X that drops its left-behind operand), applied to the stack [a, b]
// with b on top.
#include "bench_common.h"

typedef struct {
    uint16_t a, b;
} cells;

static void swap(cells* s) {  // @ (and $ or s, which swap a two-cell stack)
    const uint16_t t = s->a;
    s->a = s->b;
    s->b = t;
}
static void add(cells* s) { s->b = (uint16_t)(s->b + s->a); }            // +X
static void sub(cells* s) { s->b = (uint16_t)(s->b - s->a); }            // -X
static void mul(cells* s) { s->b = (uint16_t)((uint32_t)s->b * s->a); }  // *X
static void rot(cells* s) { s->b = rotl16(s->b); }                       // <
static void inc(cells* s) { ++s->b; }                                    // i
static void dec(cells* s) { --s->b; }                                    // d
static void dbl(cells* s) { s->b = (uint16_t)(s->b << 1); }              // ,
static void half(cells* s) { s->b = (uint16_t)(s->b >> 1); }             // .
// The squares are taken in 32-bit signed arithmetic; past its range they give 0.
static uint16_t square_or_zero(uint32_t v) {
    const uint64_t sq = (uint64_t)v * v;
    return sq > 2147483647u ? 0 : (uint16_t)sq;
}
static void sq(cells* s) { s->b = square_or_zero(s->b); }                 // q
static void sq1(cells* s) { s->b = square_or_zero((uint32_t)s->b + 1); }  // ~

// +X< @-X< i@+X, @*Xi @<<-X. @+X~ @-X<ii @+X< @$+Xs< -X@dq @+X
static void unit(cells* s) {
    add(s), rot(s);
    swap(s), sub(s), rot(s);
    inc(s), swap(s), add(s), dbl(s);
    swap(s), mul(s), inc(s);
    swap(s), rot(s), rot(s), sub(s), half(s);
    swap(s), add(s), sq1(s);
    swap(s), sub(s), rot(s), inc(s), inc(s);
    swap(s), add(s), rot(s);
    swap(s), swap(s), add(s), swap(s), rot(s);
    sub(s), swap(s), dec(s), sq(s);
    swap(s), add(s);
}

int main(int argc, char** argv) {
    const uint16_t rounds = bench_rounds(argc, argv);
    cells s = {1, 2};
    for (uint16_t r = 0; r < rounds; ++r)
        for (int u = 0; u < 80; ++u) unit(&s);
    printf("%u %u\n", (unsigned)s.b, (unsigned)s.a);
    return 0;
}

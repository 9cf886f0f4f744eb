// number_output.txt: 65535 down to 1 in decimal, one a line, per round.
// Digits are formed by hand into a buffered stream, which is what a fast
// native writer does; printf would mostly measure its format parser.
#include "bench_common.h"

static char buffer[1 << 16];
static size_t used;

static void flush(void) {
    if (fwrite(buffer, 1, used, stdout) != used) exit(1);
    used = 0;
}

static void write_line(uint16_t v) {
    if (used > sizeof buffer - 8) flush();
    char digits[5];
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) buffer[used++] = digits[--n];
    buffer[used++] = '\n';
}

int main(int argc, char** argv) {
    const uint16_t rounds = bench_rounds(argc, argv);
    for (uint16_t r = 0; r < rounds; ++r)
        for (uint16_t v = 65535; v != 0; --v) write_line(v);
    flush();
    return fflush(stdout) == 0 ? 0 : 1;
}

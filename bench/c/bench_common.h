// Shared by the C counterparts of the workloads under bench/workloads/.
// The round count comes from the command line, so that the workload file
// stays the only place it is set (bench/run.py reads it from there).
#ifndef DUOSTACK_BENCH_COMMON_H
#define DUOSTACK_BENCH_COMMON_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

// duostack cells are 16 bits, so a count above 65535 cannot be meant.
static inline uint16_t bench_rounds(int argc, char** argv) {
    char* end = NULL;
    unsigned long rounds = argc == 2 ? strtoul(argv[1], &end, 10) : 0;
    if (argc != 2 || end == argv[1] || *end != '\0' || rounds > 65535) {
        fprintf(stderr, "usage: %s ROUNDS (0 to 65535)\n", argc > 0 ? argv[0] : "bench");
        exit(2);
    }
    return (uint16_t)rounds;
}

static inline uint16_t rotl16(uint16_t v) { return (uint16_t)((v << 1) | (v >> 15)); }

#endif

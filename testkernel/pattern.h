/* The test kernel's data, made by one generator for two readers: the host
 * tool that writes it into the image (tools/make-pattern.c) and the kernel,
 * which makes it again at run time and compares.
 *
 * Built to work a Zstandard decoder hard: literals from a skewed alphabet
 * (deep Huffman codes), matches at offsets from 1 byte (overlapping their own
 * output) to 1 MiB, repeated offsets, byte runs, and two fixed stretches long
 * enough to become whole raw and RLE blocks. */
#ifndef TK_PATTERN_H
#define TK_PATTERN_H

#define TK_PATTERN_SIZE 0x300000
#define TK_NOISE_AT 0x100000
#define TK_NOISE_LEN 0x28000
#define TK_RUN_AT 0x200000
#define TK_RUN_LEN 0x50000

#ifndef __ASSEMBLER__
#include <stddef.h>
#include <stdint.h>

static inline uint64_t tk_pattern_next(uint64_t *s)
{
    uint64_t x = *s;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return *s = x;
}

/* Mostly 'a', 'b', 'c'... each half as likely as the one before; one byte in
 * 32 is any value. */
static inline unsigned char tk_pattern_literal(uint64_t *s)
{
    uint64_t x = tk_pattern_next(s);
    if ((x & 31) == 0) return (unsigned char)(x >> 8);
    return (unsigned char)('a' + __builtin_ctzll((x >> 5) | (1ull << 20)));
}

static inline void tk_pattern_fill(unsigned char *out)
{
    uint64_t s = 0x9e3779b97f4a7c15ull;
    size_t i = 0, last_offset = 1, n, k;
    while (i < TK_PATTERN_SIZE) {
        if (i == TK_NOISE_AT) {
            for (k = 0; k < TK_NOISE_LEN; k++) out[i++] = (unsigned char)(tk_pattern_next(&s) >> 32);
            continue;
        }
        if (i == TK_RUN_AT) {
            for (k = 0; k < TK_RUN_LEN; k++) out[i++] = 0x5a;
            continue;
        }
        /* Items stop short of the next fixed stretch. */
        size_t limit = i < TK_NOISE_AT ? TK_NOISE_AT : i < TK_RUN_AT ? TK_RUN_AT : TK_PATTERN_SIZE;
        uint64_t r = tk_pattern_next(&s);
        unsigned kind = r & 15;
        if (kind < 6 || i == 0) { /* literals */
            n = 1 + ((r >> 4) & 31);
            if (n > limit - i) n = limit - i;
            for (k = 0; k < n; k++) out[i++] = tk_pattern_literal(&s);
            continue;
        }
        if (kind < 14) { /* a match: at a new offset, or again at the last one */
            size_t offset = last_offset;
            if (kind < 11) {
                static const unsigned char reach_log2[4] = {4, 12, 16, 20};
                size_t reach = (size_t)1 << reach_log2[(r >> 4) & 3];
                if (reach > i) reach = i;
                offset = 1 + (size_t)((r >> 8) % reach);
            }
            last_offset = offset;
            n = 3 + (size_t)((r >> 32) % ((r >> 60) == 0 ? 4096 : 120));
            if (n > limit - i) n = limit - i;
            for (k = 0; k < n; k++, i++) out[i] = out[i - offset];
            continue;
        }
        /* a byte run */
        n = 4 + (size_t)((r >> 16) % 500);
        if (n > limit - i) n = limit - i;
        for (k = 0; k < n; k++) out[i++] = (unsigned char)(r >> 8);
    }
}
#endif

#endif

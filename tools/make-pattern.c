/* Writes the test kernel's pattern data (testkernel/pattern.h) to a file, for
 * testkernel/pattern.S to carry. */
#include <stdio.h>

#include "testkernel/pattern.h"

static unsigned char pattern[TK_PATTERN_SIZE];

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: make-pattern OUTPUT\n");
        return 2;
    }
    tk_pattern_fill(pattern);
    FILE *f = fopen(argv[1], "wb");
    if (!f || fwrite(pattern, 1, sizeof pattern, f) != sizeof pattern || fclose(f) != 0) {
        perror(argv[1]);
        remove(argv[1]);  /* a short file must not look up to date */
        return 1;
    }
    return 0;
}

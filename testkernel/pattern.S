/* The pattern data as the image carries it: the data region's first bytes. */
#include "pattern.h"

    .section .tk_pattern, "a"
    .balign 16
    .globl tk_pattern, tk_pattern_end
    .hidden tk_pattern, tk_pattern_end
tk_pattern:
    .incbin TK_PATTERN_FILE
tk_pattern_end:
    .if tk_pattern_end - tk_pattern != TK_PATTERN_SIZE
    .error "the pattern file does not have the size testkernel/pattern.h gives"
    .endif

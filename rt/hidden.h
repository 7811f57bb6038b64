/* Forced into every translation unit of the image: every symbol, declared or
 * defined, is local to the image, so the compiler addresses it relative to the
 * program counter and never through the GOT. */
#pragma GCC visibility push(hidden)

/* The image has no C library heap: this header only satisfies includes. */
#ifndef RT_STDLIB_H
#define RT_STDLIB_H

#include <stddef.h>

#endif

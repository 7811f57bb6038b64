// The processor operations that cache maintenance needs. The image executes
// the instructions (image/cpu_target.cpp); the host tests record them.
#pragma once

#include <stdint.h>

uint64_t stub_cpu_read_ctr_el0();
uint64_t stub_cpu_read_clidr_el1();
void stub_cpu_dc_civac(uint64_t address);  // clean and invalidate one line to PoC
void stub_cpu_ic_ialluis();                // invalidate all instruction caches, IS
void stub_cpu_dsb_ish();
void stub_cpu_isb();

#include "image/cpu.h"

uint64_t stub_cpu_read_ctr_el0() {
    uint64_t v;
    asm volatile("mrs %0, ctr_el0" : "=r"(v));
    return v;
}

uint64_t stub_cpu_read_clidr_el1() {
    uint64_t v;
    asm volatile("mrs %0, clidr_el1" : "=r"(v));
    return v;
}

void stub_cpu_dc_civac(uint64_t address) { asm volatile("dc civac, %0" ::"r"(address) : "memory"); }
void stub_cpu_ic_ialluis() { asm volatile("ic ialluis" ::: "memory"); }
void stub_cpu_dsb_ish() { asm volatile("dsb ish" ::: "memory"); }
void stub_cpu_isb() { asm volatile("isb" ::: "memory"); }

/* Filled in by the test harness: RVA and size of the carried boot image. */
    .section .launcher_carried, "a"
    .globl launcher_carried
    .hidden launcher_carried
    .balign 8
launcher_carried:
    .long 0, 0

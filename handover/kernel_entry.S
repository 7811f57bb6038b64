// stub_enter_kernel(entry, x0, x1, x2, x3): calls the kernel's entry on the
// current stack with the four registers shifted into place. Nothing else is
// touched: the kernel starts with the system registers, caches and interrupt
// mask as the firmware left them.

    .section .text.stub_enter_kernel, "ax", %progbits
    .globl  stub_enter_kernel
    .hidden stub_enter_kernel
    .type   stub_enter_kernel, %function
    .balign 4
stub_enter_kernel:
    bti     c                       // a linker veneer may reach this by BR
    mov     x16, x0
    mov     x0, x1
    mov     x1, x2
    mov     x2, x3
    mov     x3, x4
    blr     x16
    udf     #0                      // the kernel returned: stop here
    .size   stub_enter_kernel, . - stub_enter_kernel

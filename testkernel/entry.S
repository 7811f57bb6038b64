/* The test kernel's first instructions and its exception vectors. */

    .section .text.tk_entry, "ax"
    .globl tk_entry
/* Offset 0. The boot image calls here with a stack; QEMU's own loader jumps
 * here with none (sp = 0), and then the kernel's own stack is taken. */
tk_entry:
    bti c
    mov x9, sp
    adr x10, tk_entry
    cbnz x9, 1f
    adrp x11, tk_stack_top
    add x11, x11, :lo12:tk_stack_top
    mov sp, x11
    /* The compiler uses the FP/SIMD registers, which a loader without
     * firmware leaves trapped. */
1:  mrs x12, CurrentEL
    cmp x12, #(2 << 2)
    b.eq 2f
    mrs x12, cpacr_el1
    orr x12, x12, #(3 << 20)
    msr cpacr_el1, x12
    b 3f
2:  mrs x12, cptr_el2
    bic x12, x12, #(1 << 10)
    msr cptr_el2, x12
3:  isb
    sub sp, sp, #48
    stp x0, x1, [sp]
    stp x2, x3, [sp, #16]
    stp x10, x9, [sp, #32]
    mov x0, sp
    bl tk_main
4:  wfi
    b 4b

/* Any exception is a failure to report: each entry passes its index. */
    .section .text.tk_vectors, "ax"
    .balign 2048
    .globl tk_vectors
tk_vectors:
    .irp n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    .balign 128
    mov x0, #\n
    b tk_exception
    .endr

    .section .tk_stack, "aw", %nobits
    .balign 16
    .space 0x8000
tk_stack_top:

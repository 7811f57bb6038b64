// The kernel as the packer prepared it: the Zstandard frame with the
// decompressed-size word behind it, and the kernel's code length.
// Assembled by tools/pack with STUB_PAYLOAD_FILE and STUB_KERNEL_CODE_LENGTH.

    .section .payload, "a"
    .incbin STUB_PAYLOAD_FILE

    .section .rodata.kernel_code_length, "a"
    .balign 4
    .globl  stub_kernel_code_length
    .hidden stub_kernel_code_length
stub_kernel_code_length:
    .long   STUB_KERNEL_CODE_LENGTH

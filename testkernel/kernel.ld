/* Layout of the test kernel. The flat binary is the image in memory: code and
 * read-only data up to a 64 KiB boundary (tk_code_end, the code length), then
 * the pattern, the zero-initialised data and a stack, all stored in the file
 * because nothing clears them after loading. */
OUTPUT_FORMAT(elf64-littleaarch64)
ENTRY(tk_entry)

SECTIONS
{
    . = 0;
    .text : {
        KEEP(*(.text.tk_entry))
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(0x10000);
        tk_code_end = .;
    }

    .data : {
        KEEP(*(.tk_pattern))
        *(.data .data.*)
        . = ALIGN(16);
        tk_bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        tk_bss_end = .;
        /* Used only when the loader gave no stack; outside the checked zeros. */
        . = ALIGN(16);
        KEEP(*(.tk_stack))
        tk_image_end = .;
    }

    /* Must stay empty: the kernel runs wherever it is loaded. */
    .rela.dyn : { *(.rela.dyn) *(.rela.*) }
    .got : { *(.got) *(.got.plt) }
    /* What -pie adds; placed here, past the image, rather than at address 0. */
    .dynamic : { *(.dynamic) }
    .dynsym : { *(.dynsym) }
    .dynstr : { *(.dynstr) }
    .hash : { *(.hash) }
    .gnu.hash : { *(.gnu.hash) }

    /DISCARD/ : { *(.eh_frame*) *(.note*) *(.comment) *(.interp) }
}

ASSERT(tk_entry == 0, "the entry point must be the first byte")
ASSERT(ADDR(.data) == tk_code_end, "the data must begin at the code length")
ASSERT(tk_pattern == tk_code_end, "the pattern must open the data")

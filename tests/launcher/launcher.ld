/* The launcher's code section, addressed as its RVAs: it begins at 0x1000,
 * with the descriptor of the carried image first, and holds everything. */
OUTPUT_FORMAT(elf64-littleaarch64)
ENTRY(launcher_main)

SECTIONS
{
    . = 0x1000;
    .text : {
        KEEP(*(.launcher_carried))
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(0x1000);
    }
    .data : { *(.data .data.* .bss .bss.*) }

    /* Must stay empty: the launcher runs wherever it is loaded. */
    .rela.dyn : { *(.rela.dyn) *(.rela.*) }
    .got : { *(.got) *(.got.plt) }
    /* What a position-independent link adds; not part of the launcher. */
    .dynamic : { *(.dynamic) }
    .dynsym : { *(.dynsym) }
    .dynstr : { *(.dynstr) }
    .hash : { *(.hash) }
    .gnu.hash : { *(.gnu.hash) }

    /DISCARD/ : { *(.eh_frame*) *(.note*) *(.comment) *(.interp) }
}

ASSERT(launcher_carried == 0x1000, "the descriptor must open the code")
ASSERT(SIZEOF(.data) == 0, "the launcher keeps its state on the stack")

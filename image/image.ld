/* Layout of the boot image. Every section's file offset equals its address
 * (an RVA), so the flat binary that objcopy makes of this is the PE file. */
OUTPUT_FORMAT(elf64-littleaarch64)
ENTRY(stub_unpack_and_boot)

SECTIONS
{
    . = 0;
    .head : { KEEP(*(.head)) }

    . = 0x1000;
    .text : {
        __text_start = .;
        KEEP(*(.text.first))
        *(.text .text.*)
        . = ALIGN(8);
        __payload_start = .;
        KEEP(*(.payload))
        __payload_end = .;
        . = ALIGN(4);
        __debug_entry = .;
        KEEP(*(.pe_debug_entry))
        /* The code-length word heads the read-only data: a fixed place,
         * where the layout check finds it in an image without symbols. */
        KEEP(*(.rodata.kernel_code_length))
        *(.rodata .rodata.* .data.rel.ro .data.rel.ro.*)
        . = ALIGN(0x1000);
        __text_end = .;
    }

    /* 512 stored bytes: the framebuffer GUID, the log threshold, zeros. */
    .data : {
        __data_start = .;
        KEEP(*(.data.fb_guid))
        KEEP(*(.data.log_threshold))
        __data_stored_end = .;
        *(.data .data.*)
        __data_other_end = .;
        . = __data_start + 0x200;
    }

    /* The unstored 512 bytes, zero-filled by the firmware's loader. */
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        __bss_end = .;
    }

    /* Must stay empty: the program has no global constructors. */
    .init_array : { *(.init_array .init_array.* .ctors .ctors.* .preinit_array) }

    /* Must stay empty: the image runs wherever it is loaded. */
    .rela.dyn : { *(.rela.dyn) *(.rela.*) }
    .got : { *(.got) *(.got.plt) }
    /* What a position-independent link adds; not part of the image. */
    .dynamic : { *(.dynamic) }
    .dynsym : { *(.dynsym) }
    .dynstr : { *(.dynstr) }
    .hash : { *(.hash) }
    .gnu.hash : { *(.gnu.hash) }

    /DISCARD/ : { *(.eh_frame*) *(.note*) *(.comment) *(.interp) }
}

__pe_payload_offset = ABSOLUTE(__payload_start);
__pe_payload_size = ABSOLUTE(__payload_end - __payload_start - 4);
__pe_text_size = ABSOLUTE(__text_end - __text_start);
__pe_entry = ABSOLUTE(stub_unpack_and_boot);
__pe_data_start = ABSOLUTE(__data_start);
__pe_image_size = ABSOLUTE(__data_start + 0x400);
__pe_debug_entry = ABSOLUTE(__debug_entry);

ASSERT(SIZEOF(.init_array) == 0, "global constructors")
ASSERT(SIZEOF(.head) == 0x1000, "the headers must fill the first page")
ASSERT(__payload_end - __payload_start > 4, "no payload")
ASSERT(stub_kernel_code_length == __debug_entry + 28,
       "the code-length word must directly follow the debug-directory entry")
ASSERT(__data_stored_end - __data_start == 20, "the stored data must be the GUID and the threshold")
ASSERT(__data_other_end == __data_stored_end, "initialised globals other than the two stored values")
ASSERT(__bss_start == __data_start + 0x200, "zero-initialised globals must follow the stored half")
ASSERT(__bss_end - __data_start <= 0x400, "globals exceed the 1 KiB data section")

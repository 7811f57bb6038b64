// The first page of the image: the boot-image header (which is also the DOS
// header), the PE32+ headers and the forward-CFI word. Size-dependent fields
// come from absolute symbols of image/image.ld.

#define CHECK_OFFSET(label, offset) \
    .if (label - header_start) != (offset); .error "header field misplaced"; .endif

    .section .head, "a"
header_start:
    .ascii  "MZ"
    .short  0
    .ascii  "zimg"                  // image kind
    .long   __pe_payload_offset     // file offset of the Zstandard frame
    .long   __pe_payload_size       // frame length, size word not counted
    .quad   0
compression:
    .ascii  "zstd"
    .fill   28, 1, 0
magic:
    .long   0x818223cd
    .long   pe_signature - header_start

pe_signature:
    CHECK_OFFSET(pe_signature, 0x40)
    .ascii  "PE\0\0"
    // COFF header
    .short  0xaa64                  // Machine: AArch64
    .short  2                       // NumberOfSections
    .long   0                       // TimeDateStamp
    .long   0                       // PointerToSymbolTable
    .long   0                       // NumberOfSymbols
    .short  section_table - optional_header
    .short  0x206                   // executable, no line numbers, no debug info

optional_header:
    .short  0x20b                   // PE32+
    .byte   0, 0                    // linker version
    .long   __pe_text_size          // SizeOfCode
    .long   0x400                   // SizeOfInitializedData
    .long   0                       // SizeOfUninitializedData
    .long   __pe_entry              // AddressOfEntryPoint
    .long   0x1000                  // BaseOfCode
    .quad   0                       // ImageBase
    .long   0x1000                  // SectionAlignment
    .long   0x200                   // FileAlignment
    .short  0, 0                    // operating-system version
    .short  3, 0                    // image version
    .short  0, 0                    // subsystem version
    .long   0                       // Win32VersionValue
    .long   __pe_image_size         // SizeOfImage
    .long   0x1000                  // SizeOfHeaders
    .long   0                       // CheckSum
    .short  10                      // Subsystem: EFI application
    .short  0x100                   // DllCharacteristics: NX compatible
    .quad   0, 0, 0, 0              // stack and heap reserve and commit
    .long   0                       // LoaderFlags
    .long   7                       // NumberOfRvaAndSizes
    .quad   0, 0, 0, 0, 0, 0        // export .. base relocation: none
    .long   __pe_debug_entry        // debug directory
    .long   28

section_table:
    CHECK_OFFSET(section_table, 0x100)
    .ascii  ".text\0\0\0"
    .long   __pe_text_size          // VirtualSize
    .long   0x1000                  // VirtualAddress
    .long   __pe_text_size          // SizeOfRawData
    .long   0x1000                  // PointerToRawData
    .long   0, 0
    .short  0, 0
    .long   0x60000020              // code, execute, read

    .ascii  ".data\0\0\0"
    .long   0x400                   // VirtualSize
    .long   __pe_data_start         // VirtualAddress
    .long   0x200                   // SizeOfRawData
    .long   __pe_data_start         // PointerToRawData
    .long   0, 0
    .short  0, 0
    .long   0xc0000040              // initialised data, read, write

cfi_word:
    CHECK_OFFSET(cfi_word, 0x150)
    .long   0x40                    // IMAGE_DLLCHARACTERISTICS_EX_FORWARD_CFI_COMPAT
    .fill   0x1000 - (. - header_start), 1, 0

// The code opens with an empty routine; nothing calls it.
    .section .text.first, "ax"
    .globl  stub_empty_routine
    .hidden stub_empty_routine
stub_empty_routine:
    ret

// The one debug-directory entry, which points at the forward-CFI word.
    .section .pe_debug_entry, "a"
    .long   0                       // Characteristics
    .long   0                       // TimeDateStamp
    .short  0, 0                    // version
    .long   20                      // IMAGE_DEBUG_TYPE_EX_DLLCHARACTERISTICS
    .long   4                       // SizeOfData
    .long   0                       // AddressOfRawData: not loaded
    .long   0x150                   // PointerToRawData

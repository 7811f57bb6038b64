// The stored half of the writable data section: exactly these two values, in
// this order (the linker script places and checks them). Every other global
// of the program is zero-initialised and lives in the unstored half.
#include "efi/efi.h"
#include "firmware/console.h"
#include "image/data.h"

__attribute__((section(".data.fb_guid"), used)) EFI_GUID stub_framebuffer_table_guid = {
    0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};

__attribute__((section(".data.log_threshold"), used)) int32_t stub_log_threshold = 5;

// Our UEFI definitions: every GUID the program names, against its
// registered text form.
#include <gtest/gtest.h>

#include "efi/guids.h"
#include "image/data.h"
#include "tests/sim/firmware.h"

namespace {

// Turns binary GUID constants back into text with the simulator's formatter and compares the
// result with a literal written out by hand. A mistyped digit, a swapped field or a wrong byte
// order therefore shows up here as a string mismatch. No firmware is set up, since the check needs
// only the constants and the formatter.
struct GuidCase {
    const EFI_GUID& guid;
    // Hex digits in 8-4-4-4-12 groups, lowercase because the comparison is exact. The first three
    // groups are the integers Data1 to Data3, the last two the eight bytes of Data4 in order:
    // "5b1b31a1-9562-11d2-8e3f-..." means Data1 0x5b1b31a1, stored little-endian as a1 31 1b 5b,
    // while Data4 starts with 8e 3f.
    const char* text;
};

TEST(Efi, GuidsMatchTheirTextForm) {
    // The loop below sees just these rows, so a new GUID is checked once it is added here.
    const GuidCase cases[] = {
        {EFI_LOADED_IMAGE_PROTOCOL_GUID, "5b1b31a1-9562-11d2-8e3f-00a0c969723b"},
        {EFI_RNG_PROTOCOL_GUID, "3152bca5-eade-433d-862e-c01cdc291f44"},
        {EFI_RNG_ALGORITHM_RAW_GUID, "e43176d7-b6e8-4827-b784-7ffdc4b68561"},
        {EFI_TCG2_PROTOCOL_GUID, "607f766c-7455-42be-930b-e4d76db2720f"},
        {EFI_CC_MEASUREMENT_PROTOCOL_GUID, "96751a3d-72f4-41a6-a794-ed5d0e67ae6b"},
        {EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, "f4560cf6-40ec-4b4a-a192-bf1d57d0b189"},
        {EFI_DTB_TABLE_GUID, "b1b621d5-f19c-41a5-830b-d9152c69aae0"},
        {EFI_RT_PROPERTIES_TABLE_GUID, "eb66918a-7eef-402a-842e-931d21c38ae9"},
        {MEMORY_MAP_TABLE_GUID, "800f683f-d08b-423a-a293-965c3c6fe2b4"},
        {MEMRESERVE_TABLE_GUID, "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2"},
        {EVENT_LOG_COPY_TABLE_GUID, "b7799cb0-eca2-4943-9667-1fae07b747fa"},
        {BOOT_SEED_TABLE_GUID, "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"},
        {INITRD_MEDIA_GUID, "5568e427-68fc-4f3d-ac74-ca555231cc68"},
        {EFI_GLOBAL_VARIABLE_GUID, "8be4df61-93ca-11d2-aa0d-00e098032b8c"},
        {SHIM_LOCK_VARIABLE_GUID, "605dab50-e046-4300-abb6-3dd810dd8b23"},
        {EFI_DEVICE_PATH_PROTOCOL_GUID, "09576e91-6d3f-11d2-8e39-00a0c969723b"},
        {EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, "05c99a21-c70f-4ad2-8a5f-35df3343f51e"},
        {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, "964e5b22-6459-11d2-8e39-00a0c969723b"},
        {EFI_FILE_INFO_GUID, "09576e92-6d3f-11d2-8e39-00a0c969723b"},
        {EFI_LOAD_FILE2_PROTOCOL_GUID, "4006c0c1-fcb3-403e-996d-4a6c8724e06d"},
        {EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, "9042a9de-23dc-4a38-96fb-7aded080516a"},
        {EFI_CONSOLE_OUT_DEVICE_GUID, "d3b36f2c-d551-11d4-9a46-0090273fc14d"},
        {EFI_EDID_ACTIVE_PROTOCOL_GUID, "bd8c1056-9f36-44ec-92a8-a6337f817986"},
        {EFI_EDID_DISCOVERED_PROTOCOL_GUID, "1c0c34f6-d380-41fa-a049-8ad06c1a66aa"},
        {EFI_PCI_IO_PROTOCOL_GUID, "4cf5b200-68b8-4ca5-9eec-b23e3f50029a"},
        {EFI_SMBIOS_PROTOCOL_GUID, "03583ff6-cb36-4940-947e-b9b39f4afaf7"},
        {EFI_TCG2_FINAL_EVENTS_TABLE_GUID, "1e2ed096-30e2-4254-bd89-863bbef82325"},
        {EFI_CC_FINAL_EVENTS_TABLE_GUID, "dd4a4648-2de7-4665-964d-21d9ef5fb446"},
        {stub_framebuffer_table_guid, "e03fc20a-85dc-406e-b90e-4ab502371d95"},
    };
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports each
    // wrong row, and the two printed texts tell which it is.
    for (const GuidCase& c : cases) EXPECT_EQ(sim::guid_text(c.guid), c.text);
}

}  // namespace

// The UEFI numbers and layouts the boot program relies on, each written as a
// literal. The simulated firmware is built from these same definitions, so a
// slip in efi/ (a wrong status code or bit, two members swapped) is invisible
// to the host tests; only a comparison with the literal value catches it.
// Offsets are a 64-bit machine's. Both builds compile this file; it makes no
// code or data and goes into no archive.
#include <stddef.h>

#include "efi/efi.h"
#include "efi/protocols.h"

// A data member: its offset and its width, which an offset alone does not
// pin (a UINT32 where a UINT64 belongs can leave the next offset unchanged).
#define FIELD(type, member, offset, width) \
    static_assert(offsetof(type, member) == (offset) && sizeof(type::member) == (width))

// ---- Base types -------------------------------------------------------------

static_assert(sizeof(UINTN) == 8 && sizeof(BOOLEAN) == 1 && sizeof(CHAR16) == 2);
// These enumerations are passed by value or stored in structures, where a different width would
// change the call or shift later members. Four bytes is what a UINT32 base gives, independent of
// compiler options that shrink enumerations.
static_assert(sizeof(EFI_MEMORY_TYPE) == 4 && sizeof(EFI_ALLOCATE_TYPE) == 4 &&
              sizeof(EFI_TIMER_DELAY) == 4 && sizeof(EFI_LOCATE_SEARCH_TYPE) == 4 &&
              sizeof(EFI_GRAPHICS_PIXEL_FORMAT) == 4 && sizeof(EFI_PCI_IO_PROTOCOL_WIDTH) == 4);

// The total is 4 + 2 + 2 + 8, so together with the offsets below it rules out padding.
static_assert(sizeof(EFI_GUID) == 0x10);
FIELD(EFI_GUID, Data1, 0x00, 4);
FIELD(EFI_GUID, Data2, 0x04, 2);
FIELD(EFI_GUID, Data3, 0x06, 2);
// For an array member sizeof gives the whole array, so the width here is eight one-byte elements.
FIELD(EFI_GUID, Data4, 0x08, 8);

// ---- Status codes -----------------------------------------------------------

static_assert(EFI_SUCCESS == 0);
// Each code is written out in full rather than through efi_error_code, so an error in that helper,
// such as a misplaced top bit, is caught along with a wrong number. An unsuffixed hexadecimal
// literal of this size takes an unsigned type, so the comparison involves no sign change.
static_assert(EFI_LOAD_ERROR == 0x8000000000000001);
static_assert(EFI_INVALID_PARAMETER == 0x8000000000000002);
static_assert(EFI_UNSUPPORTED == 0x8000000000000003);
static_assert(EFI_BAD_BUFFER_SIZE == 0x8000000000000004);
static_assert(EFI_BUFFER_TOO_SMALL == 0x8000000000000005);
static_assert(EFI_NOT_READY == 0x8000000000000006);
static_assert(EFI_DEVICE_ERROR == 0x8000000000000007);
static_assert(EFI_WRITE_PROTECTED == 0x8000000000000008);
static_assert(EFI_OUT_OF_RESOURCES == 0x8000000000000009);
// The header numbers codes in decimal and these literals are hexadecimal: 10 there is 0xa here,
// and 16 for EFI_NO_RESPONSE becomes 0x10.
static_assert(EFI_VOLUME_CORRUPTED == 0x800000000000000a);
static_assert(EFI_VOLUME_FULL == 0x800000000000000b);
static_assert(EFI_NO_MEDIA == 0x800000000000000c);
static_assert(EFI_MEDIA_CHANGED == 0x800000000000000d);
static_assert(EFI_NOT_FOUND == 0x800000000000000e);
static_assert(EFI_ACCESS_DENIED == 0x800000000000000f);
static_assert(EFI_NO_RESPONSE == 0x8000000000000010);
static_assert(EFI_NO_MAPPING == 0x8000000000000011);
static_assert(EFI_TIMEOUT == 0x8000000000000012);
static_assert(EFI_NOT_STARTED == 0x8000000000000013);
static_assert(EFI_ALREADY_STARTED == 0x8000000000000014);
static_assert(EFI_ABORTED == 0x8000000000000015);
// Decimal 24 is 0x18. The sequence skips 0x16 and 0x17 before this line, and again before the next
// two, 26 (0x1a) and 31 (0x1f).
static_assert(EFI_PROTOCOL_ERROR == 0x8000000000000018);
static_assert(EFI_SECURITY_VIOLATION == 0x800000000000001a);
static_assert(EFI_END_OF_FILE == 0x800000000000001f);

// ---- Memory: types, allocation types, attributes, the descriptor ------------

static_assert(EfiReservedMemoryType == 0 && EfiLoaderCode == 1 && EfiLoaderData == 2 &&
              EfiBootServicesCode == 3 && EfiBootServicesData == 4 &&
              EfiRuntimeServicesCode == 5 && EfiRuntimeServicesData == 6 &&
              EfiConventionalMemory == 7 && EfiUnusableMemory == 8 && EfiACPIReclaimMemory == 9 &&
              EfiACPIMemoryNVS == 10 && EfiMemoryMappedIO == 11 &&
              EfiMemoryMappedIOPortSpace == 12 && EfiPalCode == 13 && EfiPersistentMemory == 14 &&
              EfiUnacceptedMemoryType == 15 && EfiMaxMemoryType == 16);

// The header leaves these values to enumerator order, so this is what fixes them. If the second
// and third were exchanged, an upper limit would be taken as an exact address.
static_assert(AllocateAnyPages == 0 && AllocateMaxAddress == 1 && AllocateAddress == 2 &&
              MaxAllocateType == 3);

// 0x1000 is 4096, the header's decimal value.
static_assert(EFI_PAGE_SIZE == 0x1000);
// Each attribute is one bit, and a slip by one digit would still compile as another plausible
// flag: 0x4000 forbids execution, while 0x40000 marks specific-purpose memory.
static_assert(EFI_MEMORY_UC == 0x1);
static_assert(EFI_MEMORY_WB == 0x8);
static_assert(EFI_MEMORY_XP == 0x4000);
static_assert(EFI_MEMORY_MORE_RELIABLE == 0x10000);
static_assert(EFI_MEMORY_RO == 0x20000);
static_assert(EFI_MEMORY_SP == 0x40000);
static_assert(EFI_MEMORY_HOT_PLUGGABLE == 0x100000);
// Bit 63 of the attribute word, the mark of regions that runtime services need mapped.
static_assert(EFI_MEMORY_RUNTIME == 0x8000000000000000);

// 40 bytes: the 4-byte Type, 4 bytes of padding and four 8-byte members. Pad has no line of its
// own, because Type's width and the offset of PhysicalStart leave exactly its four bytes between
// them.
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 0x28);
FIELD(EFI_MEMORY_DESCRIPTOR, Type, 0x00, 4);
FIELD(EFI_MEMORY_DESCRIPTOR, PhysicalStart, 0x08, 8);
FIELD(EFI_MEMORY_DESCRIPTOR, VirtualStart, 0x10, 8);
FIELD(EFI_MEMORY_DESCRIPTOR, NumberOfPages, 0x18, 8);
FIELD(EFI_MEMORY_DESCRIPTOR, Attribute, 0x20, 8);

// ---- System table and configuration tables ----------------------------------

static_assert(sizeof(EFI_TABLE_HEADER) == 0x18);
// The header is 24 bytes and opens the system table and both service tables, which is why their
// first own member is checked at 0x18. A change here moves all three.
FIELD(EFI_TABLE_HEADER, Signature, 0x00, 8);
FIELD(EFI_TABLE_HEADER, Revision, 0x08, 4);
FIELD(EFI_TABLE_HEADER, HeaderSize, 0x0c, 4);
// CRC32 ends at 0x14; the remaining four bytes up to the size of 0x18 belong to Reserved.
FIELD(EFI_TABLE_HEADER, CRC32, 0x10, 4);

// 0x78 is the 0x18 header plus twelve 8-byte slots, with the 4-byte FirmwareRevision padded to
// fill its slot.
static_assert(sizeof(EFI_SYSTEM_TABLE) == 0x78);
// Pointers and handles are checked by offset alone: their width is 8 already by the assertion on
// sizeof(void*) in efi/efi.h. FIELD is used where the width could vary.
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 0x18);
// The member ends at 0x24 and the next pointer starts at 0x28. Making it 64 bits wide would move
// nothing, so only the width argument notices that change.
FIELD(EFI_SYSTEM_TABLE, FirmwareRevision, 0x20, 4);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConsoleInHandle) == 0x28);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 0x30);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConsoleOutHandle) == 0x38);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 0x40);
static_assert(offsetof(EFI_SYSTEM_TABLE, StandardErrorHandle) == 0x48);
static_assert(offsetof(EFI_SYSTEM_TABLE, StdErr) == 0x50);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 0x58);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x60);
// An integer among pointers: narrowed to 32 bits it would still leave ConfigurationTable at 0x70,
// so its width is stated too.
FIELD(EFI_SYSTEM_TABLE, NumberOfTableEntries, 0x68, 8);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 0x70);

// This size is also the stride of the array. Entry 2 lies at 0x30 from its start, and a wrong size
// would misread the entries after the first.
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 0x18);
FIELD(EFI_CONFIGURATION_TABLE, VendorGuid, 0x00, 16);
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 0x10);

// The fields fill the structure exactly: 2 + 2 + 4 bytes.
static_assert(sizeof(EFI_RT_PROPERTIES_TABLE) == 0x08);
FIELD(EFI_RT_PROPERTIES_TABLE, Version, 0x00, 2);
FIELD(EFI_RT_PROPERTIES_TABLE, Length, 0x02, 2);
FIELD(EFI_RT_PROPERTIES_TABLE, RuntimeServicesSupported, 0x04, 4);
// 0x80 is bit 7 of RuntimeServicesSupported.
static_assert(EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP == 0x80);

// ---- Boot services ----------------------------------------------------------

static_assert(sizeof(EFI_BOOT_SERVICES) == 0x178);
// The total of 0x178 is the 0x18 header plus 44 slots of 8 bytes. The size alone would miss two
// exchanged members, so each service has its own offset, rising by 8 from here. Offsets do not
// cover signatures: a changed parameter list passes these lines, so check it separately when
// editing the table.
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 0x18);
static_assert(offsetof(EFI_BOOT_SERVICES, RestoreTPL) == 0x20);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 0x28);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePages) == 0x30);
// GetMemoryMap is slot 4 counting from zero: 0x18 + 4 * 8 = 0x38.
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 0x38);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 0x40);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 0x48);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 0x50);
static_assert(offsetof(EFI_BOOT_SERVICES, SetTimer) == 0x58);
static_assert(offsetof(EFI_BOOT_SERVICES, WaitForEvent) == 0x60);
static_assert(offsetof(EFI_BOOT_SERVICES, SignalEvent) == 0x68);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 0x70);
static_assert(offsetof(EFI_BOOT_SERVICES, CheckEvent) == 0x78);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 0x80);
static_assert(offsetof(EFI_BOOT_SERVICES, ReinstallProtocolInterface) == 0x88);
static_assert(offsetof(EFI_BOOT_SERVICES, UninstallProtocolInterface) == 0x90);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 0x98);
// The step from 0x98 to 0xa8 is 16 bytes, not 8, because the Reserved slot occupies 0xa0. Dropping
// that slot would make this assertion fail, and the ones after it.
static_assert(offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify) == 0xa8);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 0xb0);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateDevicePath) == 0xb8);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 0xc0);
static_assert(offsetof(EFI_BOOT_SERVICES, LoadImage) == 0xc8);
static_assert(offsetof(EFI_BOOT_SERVICES, StartImage) == 0xd0);
static_assert(offsetof(EFI_BOOT_SERVICES, Exit) == 0xd8);
static_assert(offsetof(EFI_BOOT_SERVICES, UnloadImage) == 0xe0);
// The call that ends boot services: a slot off by one would reach UnloadImage or
// GetNextMonotonicCount instead.
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 0xe8);
static_assert(offsetof(EFI_BOOT_SERVICES, GetNextMonotonicCount) == 0xf0);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 0xf8);
static_assert(offsetof(EFI_BOOT_SERVICES, SetWatchdogTimer) == 0x100);
static_assert(offsetof(EFI_BOOT_SERVICES, ConnectController) == 0x108);
static_assert(offsetof(EFI_BOOT_SERVICES, DisconnectController) == 0x110);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 0x118);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseProtocol) == 0x120);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocolInformation) == 0x128);
static_assert(offsetof(EFI_BOOT_SERVICES, ProtocolsPerHandle) == 0x130);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 0x138);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0x140);
// This slot and the next are declared as plain pointers, but they must still take 8 bytes each for
// CalculateCrc32 to land at 0x158.
static_assert(offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == 0x148);
static_assert(offsetof(EFI_BOOT_SERVICES, UninstallMultipleProtocolInterfaces) == 0x150);
static_assert(offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 0x158);
static_assert(offsetof(EFI_BOOT_SERVICES, CopyMem) == 0x160);
static_assert(offsetof(EFI_BOOT_SERVICES, SetMem) == 0x168);
// The last slot: 0x170 + 8 gives the table's size of 0x178, so nothing follows it.
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 0x170);

// The arguments the program passes to them.
static_assert(EVT_TIMER == 0x80000000);
// Positional values again. Exchanging the last two would turn a one-shot timer into a repeating
// one without any compile error.
static_assert(TimerCancel == 0 && TimerPeriodic == 1 && TimerRelative == 2);
// ByProtocol must be 2: with 0 the firmware would return all handles and ignore the protocol GUID.
static_assert(AllHandles == 0 && ByRegisterNotify == 1 && ByProtocol == 2);

// ---- Runtime services -------------------------------------------------------

static_assert(sizeof(EFI_RUNTIME_SERVICES) == 0x88);
// Laid out like the boot services: a 0x18 header plus 14 slots of 8 bytes makes 0x88.
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetTime) == 0x18);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetTime) == 0x20);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetWakeupTime) == 0x28);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetWakeupTime) == 0x30);
// Slot 4, at 0x18 + 4 * 8. Its position in the table is unrelated to its bit number in the runtime
// properties mask, which is 7.
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 0x38);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ConvertPointer) == 0x40);
// The variable calls take similar pointers, so reading one through another's slot could look
// plausible while doing something else; the separate offsets tell the three apart.
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 0x48);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetNextVariableName) == 0x50);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 0x58);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetNextHighMonotonicCount) == 0x60);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 0x68);
static_assert(offsetof(EFI_RUNTIME_SERVICES, UpdateCapsule) == 0x70);
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryCapsuleCapabilities) == 0x78);
// Last of the 14 slots, ending at 0x88.
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 0x80);

// Stored with the variable, so a wrong bit would change how long it lasts or when it can be seen,
// not merely how the call returns.
static_assert(EFI_VARIABLE_NON_VOLATILE == 0x1);
static_assert(EFI_VARIABLE_BOOTSERVICE_ACCESS == 0x2);
static_assert(EFI_VARIABLE_RUNTIME_ACCESS == 0x4);

// ---- Console ----------------------------------------------------------------

static_assert(sizeof(EFI_INPUT_KEY) == 0x04);
// Two 2-byte members of equal width: exchanging them would leave the size at 4, and only the
// offsets would show it.
FIELD(EFI_INPUT_KEY, ScanCode, 0x00, 2);
FIELD(EFI_INPUT_KEY, UnicodeChar, 0x02, 2);

// Three 8-byte members make 0x18. Reset is not listed, but with the other two fixed at 0x08 and
// 0x10 only offset 0 is left for it.
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 0x18);
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke) == 0x08);
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 0x10);

// Nine functions and the Mode pointer, 8 bytes each, give 0x50. There is no table header here, so
// the slots count from zero.
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 0x50);
// OutputString and TestString have the same signature, so exchanging them would compile and calls
// would succeed, yet text would be tested instead of printed.
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 0x08);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, TestString) == 0x10);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, QueryMode) == 0x18);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetMode) == 0x20);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetAttribute) == 0x28);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, ClearScreen) == 0x30);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetCursorPosition) == 0x38);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, EnableCursor) == 0x40);
// A pointer to the mode data, not the data itself; embedding the structure would change the
// protocol's size.
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 0x48);

// ---- Loaded image -----------------------------------------------------------

static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 0x60);
// Four bytes, then four of padding before ParentHandle. The file protocols further down use a
// 64-bit Revision instead, so the two kinds are not interchangeable.
FIELD(EFI_LOADED_IMAGE_PROTOCOL, Revision, 0x00, 4);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ParentHandle) == 0x08);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, SystemTable) == 0x10);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 0x18);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 0x20);
// FilePath ends at 0x28 and the Reserved pointer fills the gap up to 0x30. The size is 32 bits,
// followed by padding up to LoadOptions at 0x38, so only the width argument would catch a UINTN
// here.
FIELD(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize, 0x30, 4);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 0x38);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 0x40);
FIELD(EFI_LOADED_IMAGE_PROTOCOL, ImageSize, 0x48, 8);
// The two memory types share one 8-byte slot, at 0x50 and 0x54. This depends on EFI_MEMORY_TYPE
// being four bytes wide; at eight, Unload would move from 0x58 to 0x60.
FIELD(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType, 0x50, 4);
FIELD(EFI_LOADED_IMAGE_PROTOCOL, ImageDataType, 0x54, 4);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 0x58);

// ---- Device paths -----------------------------------------------------------

static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 0x04);
// Byte-sized fields leave the node header without alignment needs, as nodes follow one another in
// a path with no padding.
FIELD(EFI_DEVICE_PATH_PROTOCOL, Type, 0x00, 1);
FIELD(EFI_DEVICE_PATH_PROTOCOL, SubType, 0x01, 1);
// The width of 2 is that of the whole two-byte array, not of one element.
FIELD(EFI_DEVICE_PATH_PROTOCOL, Length, 0x02, 2);
// The first constant is a node type and the other two are subtypes beneath it. MEDIA_DEVICE_PATH
// and MEDIA_FILEPATH_DP are both 4, so exchanging the two in a comparison would go unnoticed.
static_assert(MEDIA_DEVICE_PATH == 0x04 && MEDIA_VENDOR_DP == 0x03 && MEDIA_FILEPATH_DP == 0x04);
// A path ends at the node carrying both values, 0x7f then 0xff; a wrong one would let a walk run
// past the end.
static_assert(END_DEVICE_PATH_TYPE == 0x7f && END_ENTIRE_DEVICE_PATH_SUBTYPE == 0xff);

// 0x14 is the 4-byte node header plus a 16-byte GUID, with no gap. The GUID's alignment of 4
// permits that; with 8 it would start at 0x08. This is also the number a vendor node without extra
// data stores in its Length bytes.
static_assert(sizeof(VENDOR_DEVICE_PATH) == 0x14);
FIELD(VENDOR_DEVICE_PATH, Guid, 0x04, 16);

static_assert(sizeof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL) == 0x10);
// The second of two function slots; the one at offset 0 converts a single node rather than a whole
// path.
static_assert(offsetof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDevicePath) == 0x08);

// ---- Files ------------------------------------------------------------------

static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 0x10);
// A 64-bit number ahead of the only function. A 32-bit Revision would leave OpenVolume at 0x08
// thanks to padding, hence the width check.
FIELD(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, Revision, 0x00, 8);
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 0x08);

// The 8-byte Revision and ten function slots give 0x58.
static_assert(sizeof(EFI_FILE_PROTOCOL) == 0x58);
FIELD(EFI_FILE_PROTOCOL, Revision, 0x00, 8);
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 0x08);
static_assert(offsetof(EFI_FILE_PROTOCOL, Close) == 0x10);
static_assert(offsetof(EFI_FILE_PROTOCOL, Delete) == 0x18);
// Read and Write have matching parameter shapes, so an exchange of these two slots would turn a
// read into a write with nothing reported by the compiler.
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 0x20);
static_assert(offsetof(EFI_FILE_PROTOCOL, Write) == 0x28);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetPosition) == 0x30);
static_assert(offsetof(EFI_FILE_PROTOCOL, SetPosition) == 0x38);
// GetInfo fills a caller's buffer, with EFI_FILE_INFO below as one of its possible contents.
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 0x40);
static_assert(offsetof(EFI_FILE_PROTOCOL, SetInfo) == 0x48);
static_assert(offsetof(EFI_FILE_PROTOCOL, Flush) == 0x50);
// A mode bit for Open, from a different set than the attribute bits on the next line.
static_assert(EFI_FILE_MODE_READ == 0x1);
// Attribute bits, to be tested with AND because a file may carry several at once.
static_assert(EFI_FILE_DIRECTORY == 0x10 && EFI_FILE_ARCHIVE == 0x20);

// Checked among the file definitions because EFI_FILE_INFO embeds three of these; any growth would
// move its later members.
static_assert(sizeof(EFI_TIME) == 0x10);
// Year takes two bytes, then five one-byte fields end at 7, and Pad1 brings the next member to 8.
FIELD(EFI_TIME, Nanosecond, 0x08, 4);
FIELD(EFI_TIME, TimeZone, 0x0c, 2);
FIELD(EFI_FILE_INFO, Size, 0x00, 8);
FIELD(EFI_FILE_INFO, FileSize, 0x08, 8);
FIELD(EFI_FILE_INFO, PhysicalSize, 0x10, 8);
// Three 16-byte times follow each other at 0x18, 0x28 and 0x38, which brings Attribute to 0x48.
FIELD(EFI_FILE_INFO, CreateTime, 0x18, 16);
FIELD(EFI_FILE_INFO, LastAccessTime, 0x28, 16);
FIELD(EFI_FILE_INFO, ModificationTime, 0x38, 16);
FIELD(EFI_FILE_INFO, Attribute, 0x48, 8);
// The name starts at 0x50 and its length varies, so this offset, not a sizeof, is the fixed part
// of a buffer calculation. A name of 8 characters plus terminator needs 0x50 + 9 * 2 = 98 bytes.
static_assert(offsetof(EFI_FILE_INFO, FileName) == 0x50);

// ---- Load file 2 (the initial RAM disk's provider) --------------------------

static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 0x08);
// The protocol is a single function pointer, so offset 0 and size 8 describe it completely.
static_assert(offsetof(EFI_LOAD_FILE2_PROTOCOL, LoadFile) == 0x00);

// ---- Graphics output --------------------------------------------------------

using GopMode = EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE;
using ModeInfo = EFI_GRAPHICS_OUTPUT_MODE_INFORMATION;

// Four 8-byte slots: the mode query at offset 0, then the three checked below.
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 0x20);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode) == 0x08);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Blt) == 0x10);
// A pointer to the current mode's description, which SetMode can change; values read through it
// earlier must be read again afterwards.
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 0x18);

static_assert(sizeof(GopMode) == 0x28);
// MaxMode and Mode share the first 8 bytes; as 32-bit values of equal width, they are told apart
// only by offset.
FIELD(GopMode, MaxMode, 0x00, 4);
FIELD(GopMode, Mode, 0x04, 4);
static_assert(offsetof(GopMode, Info) == 0x08);
FIELD(GopMode, SizeOfInfo, 0x10, 8);
// An address kept as a 64-bit integer, not a pointer, so its width is checked explicitly.
FIELD(GopMode, FrameBufferBase, 0x18, 8);
FIELD(GopMode, FrameBufferSize, 0x20, 8);

// 0x24 is five 4-byte fields plus the 16-byte mask group. It is not a multiple of 8, which holds
// because no member needs more than 4-byte alignment.
static_assert(sizeof(ModeInfo) == 0x24);
FIELD(ModeInfo, Version, 0x00, 4);
FIELD(ModeInfo, HorizontalResolution, 0x04, 4);
FIELD(ModeInfo, VerticalResolution, 0x08, 4);
FIELD(ModeInfo, PixelFormat, 0x0c, 4);
// The group keeps its 16 bytes whatever the pixel format, so PixelsPerScanLine stays at 0x20 even
// when the masks are not in use.
FIELD(ModeInfo, PixelInformation, 0x10, 16);
// The distance between rows, which may exceed HorizontalResolution. With 1366 visible pixels, 1376
// per line and 4 bytes each, row 1 starts at byte 5504, not 5464.
FIELD(ModeInfo, PixelsPerScanLine, 0x20, 4);
// Four masks of equal width: swapped red and blue would only show as wrong colours, so each offset
// is stated.
FIELD(EFI_PIXEL_BITMASK, RedMask, 0x00, 4);
FIELD(EFI_PIXEL_BITMASK, GreenMask, 0x04, 4);
FIELD(EFI_PIXEL_BITMASK, BlueMask, 0x08, 4);
FIELD(EFI_PIXEL_BITMASK, ReservedMask, 0x0c, 4);
// The first two formats differ only in the order of red and blue. PixelBltOnly means there is no
// frame buffer to write to directly, and PixelFormatMax is a bound, not a format.
static_assert(PixelRedGreenBlueReserved8BitPerColor == 0 &&
              PixelBlueGreenRedReserved8BitPerColor == 1 && PixelBitMask == 2 &&
              PixelBltOnly == 3 && PixelFormatMax == 4);

static_assert(sizeof(EFI_EDID_PROTOCOL) == 0x10);
// The size is 4 bytes and padding carries the data pointer to 0x08.
FIELD(EFI_EDID_PROTOCOL, SizeOfEdid, 0x00, 4);
static_assert(offsetof(EFI_EDID_PROTOCOL, Edid) == 0x08);

// ---- PCI I/O ----------------------------------------------------------------

static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 0xa0);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, PollIo) == 0x08);
// Mem, Io and Pci are each a nested pair of function pointers, 16 bytes long, so their starts are
// 0x10 apart: 0x10, 0x20 and 0x30.
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Mem) == 0x10);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Io) == 0x20);
// offsetof reaches into the nested pair here. Read must come before Write, as an exchange would
// change configuration space where a read was meant.
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci.Read) == 0x30);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci.Write) == 0x38);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, CopyMem) == 0x40);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Map) == 0x48);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Unmap) == 0x50);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, AllocateBuffer) == 0x58);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, FreeBuffer) == 0x60);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Flush) == 0x68);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 0x70);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Attributes) == 0x78);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetBarAttributes) == 0x80);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, SetBarAttributes) == 0x88);
// A 64-bit byte count between pointers; a narrower type would be hidden by the padding before
// RomImage.
FIELD(EFI_PCI_IO_PROTOCOL, RomSize, 0x90, 8);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 0x98);
// For these four the access size is 1 shifted left by the value: 2 gives 4 bytes, 3 gives 8.
static_assert(EfiPciIoWidthUint8 == 0 && EfiPciIoWidthUint16 == 1 && EfiPciIoWidthUint32 == 2 &&
              EfiPciIoWidthUint64 == 3);

// ---- SMBIOS (the protocol is the platform-initialization one) ---------------

static_assert(sizeof(EFI_SMBIOS_TABLE_HEADER) == 0x04);
// Type, Length and Handle fill four bytes. Length covers the formatted part of a record only,
// while its strings follow after it.
FIELD(EFI_SMBIOS_TABLE_HEADER, Type, 0x00, 1);
FIELD(EFI_SMBIOS_TABLE_HEADER, Length, 0x01, 1);
FIELD(EFI_SMBIOS_TABLE_HEADER, Handle, 0x02, 2);
// The slot at offset 0 adds a record, and the three listed here follow it.
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, UpdateString) == 0x08);
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, Remove) == 0x10);
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, GetNext) == 0x18);
// Two single bytes after four function slots. They end at 0x22, and alignment rounds the structure
// up to the 0x28 checked below.
FIELD(EFI_SMBIOS_PROTOCOL, MajorVersion, 0x20, 1);
FIELD(EFI_SMBIOS_PROTOCOL, MinorVersion, 0x21, 1);
static_assert(sizeof(EFI_SMBIOS_PROTOCOL) == 0x28);
// A reserved handle value, which GetNext takes as the request to start from the first record, and
// Add as the request to assign a handle.
static_assert(SMBIOS_HANDLE_PI_RESERVED == 0xfffe);

// ---- Random numbers ---------------------------------------------------------

static_assert(sizeof(EFI_RNG_PROTOCOL) == 0x10);
// The slot before it, at offset 0, reports the available algorithms; calling that one by mistake
// would not fill the buffer with random bytes.
static_assert(offsetof(EFI_RNG_PROTOCOL, GetRNG) == 0x08);

// ---- Memory attributes ------------------------------------------------------

static_assert(sizeof(EFI_MEMORY_ATTRIBUTE_PROTOCOL) == 0x18);
// The functions start at offset 0, with no revision field before them.
static_assert(offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, GetMemoryAttributes) == 0x00);
// Set and Clear take the same parameters, so exchanging their slots would compile and then remove
// protections where they should be added.
static_assert(offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, SetMemoryAttributes) == 0x08);
static_assert(offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, ClearMemoryAttributes) == 0x10);

// ---- Measurement: TCG2 and confidential computing ---------------------------

static_assert(sizeof(EFI_TCG2_PROTOCOL) == 0x38);
// Seven slots make 0x38; the capability query comes first, at offset 0.
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 0x08);
static_assert(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 0x10);
static_assert(offsetof(EFI_TCG2_PROTOCOL, SubmitCommand) == 0x18);
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetActivePcrBanks) == 0x20);
static_assert(offsetof(EFI_TCG2_PROTOCOL, SetActivePcrBanks) == 0x28);
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetResultOfSetActivePcrBanks) == 0x30);

static_assert(sizeof(EFI_CC_MEASUREMENT_PROTOCOL) == 0x20);
// The first three slots line up with those of EFI_TCG2_PROTOCOL, but the fourth does not: 0x18 is
// MapPcrToMrIndex here and SubmitCommand there. A pointer to one protocol therefore cannot stand
// in for the other.
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, GetEventLog) == 0x08);
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, HashLogExtendEvent) == 0x10);
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, MapPcrToMrIndex) == 0x18);

// The event both take: packed, the index at an unaligned offset.
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 0x0e);
// 4 + 2 + 4 + 4 gives 14 bytes. With normal alignment PCRIndex would move to 0x08 and the size
// would become 16, so losing the packing fails these lines.
FIELD(EFI_TCG2_EVENT_HEADER, HeaderSize, 0x00, 4);
FIELD(EFI_TCG2_EVENT_HEADER, HeaderVersion, 0x04, 2);
// At offset 6 a 4-byte value is misaligned, so access it through the packed structure, not through
// a plain UINT32 pointer.
FIELD(EFI_TCG2_EVENT_HEADER, PCRIndex, 0x06, 4);
FIELD(EFI_TCG2_EVENT_HEADER, EventType, 0x0a, 4);
FIELD(EFI_TCG2_EVENT, Size, 0x00, 4);
// The header follows Size at once and its width of 14 is the packed size checked above.
FIELD(EFI_TCG2_EVENT, Header, 0x04, 14);
// Event data starts at 4 + 14 = 18 bytes. Its length varies, so a total size is this offset plus
// the data: 10 bytes of data make an event of 28.
static_assert(offsetof(EFI_TCG2_EVENT, Event) == 0x12);
// Distinct bits, since a set of supported formats can hold both at once, as 0x3.
static_assert(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 == 0x1 && EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 == 0x2);

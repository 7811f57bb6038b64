// UEFI types, status codes, the system table and the boot-services and
// runtime-services tables, as the boot program sees them.
// efi/numbers_check.cpp checks their numbers and layouts against literals.
//
// Function pointers carry no calling-convention attribute: on AArch64 the
// UEFI convention is the platform's own, and on the host the simulated
// firmware implements these tables with ordinary functions.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
// Fixed at 64 bits, not tied to size_t; this matches the firmware's native width only because the
// 8-byte pointer assertion below holds.
typedef uint64_t UINTN;
typedef int64_t INTN;
// One byte holding a number, not a C++ bool, so test it against zero: a value such as 2 still
// means true.
typedef uint8_t BOOLEAN;
typedef char CHAR8;
// char16_t lets u"..." literals pass directly as const CHAR16* strings.
typedef char16_t CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
// Handles and events are both plain void*, so the compiler accepts one in place of the other, or
// any object pointer for either. Check argument order by eye in calls that take several.
typedef void* EFI_HANDLE;
typedef void* EFI_EVENT;
typedef UINTN EFI_TPL;
// Addresses are integers here, so a cast is needed before dereferencing. Physical and virtual
// share one underlying type, and mixing them draws no diagnostic.
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

static_assert(sizeof(void*) == 8, "the boot program is 64-bit only");

// The first three fields are integers and Data4 is raw bytes. On a little-endian machine the bytes
// of Data1 to Data3 therefore lie in memory in the reverse of their written order, while Data4
// keeps its order. The 16 bytes contain no padding, so two GUIDs can be compared bytewise.
struct EFI_GUID {
    UINT32 Data1;
    UINT16 Data2;
    UINT16 Data3;
    UINT8 Data4[8];
};

// ---- Status codes --------------------------------------------------------

inline constexpr EFI_STATUS EFI_ERROR_BIT = 0x8000000000000000ull;
// Sets bit 63 and keeps the number in the low bits: efi_error_code(14) gives 0x800000000000000e.
constexpr EFI_STATUS efi_error_code(UINT64 n) { return EFI_ERROR_BIT | n; }
// Looks at the top bit only. A nonzero status with that bit clear, which UEFI uses for warnings,
// is not an error here, though it also differs from EFI_SUCCESS: 1 gives false, 0x8000000000000001
// gives true.
constexpr bool efi_is_error(EFI_STATUS s) { return (s & EFI_ERROR_BIT) != 0; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = efi_error_code(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = efi_error_code(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = efi_error_code(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = efi_error_code(4);
// The usual reply to a size query. Calls such as GetMemoryMap and GetVariable then store the
// needed size through their size pointer, so callers treat this code as a step in the exchange,
// not as a failure.
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = efi_error_code(5);
inline constexpr EFI_STATUS EFI_NOT_READY = efi_error_code(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = efi_error_code(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = efi_error_code(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = efi_error_code(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = efi_error_code(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = efi_error_code(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = efi_error_code(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = efi_error_code(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = efi_error_code(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = efi_error_code(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = efi_error_code(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = efi_error_code(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = efi_error_code(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = efi_error_code(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = efi_error_code(20);
inline constexpr EFI_STATUS EFI_ABORTED = efi_error_code(21);
// From here the numbers stop being consecutive: 21 is followed by 24, 26 and 31. Give a new code
// its own number instead of adding one to the line above.
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = efi_error_code(24);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = efi_error_code(26);
inline constexpr EFI_STATUS EFI_END_OF_FILE = efi_error_code(31);

// ---- Memory --------------------------------------------------------------

enum EFI_MEMORY_TYPE : UINT32 {
    // Values come from position, counting from 0, so inserting or reordering an enumerator
    // renumbers those after it. The fixed UINT32 base keeps the width at four bytes wherever the
    // type is a parameter or a structure member.
    EfiReservedMemoryType,
    EfiLoaderCode,
    EfiLoaderData,
    // Boot-services memory becomes available to the operating system after ExitBootServices,
    // whereas the two runtime types below must be preserved for as long as runtime services are
    // used.
    EfiBootServicesCode,
    EfiBootServicesData,
    EfiRuntimeServicesCode,
    EfiRuntimeServicesData,
    EfiConventionalMemory,
    EfiUnusableMemory,
    EfiACPIReclaimMemory,
    EfiACPIMemoryNVS,
    EfiMemoryMappedIO,
    EfiMemoryMappedIOPortSpace,
    EfiPalCode,
    EfiPersistentMemory,
    EfiUnacceptedMemoryType,
    // A bound, not a kind of memory: it equals 16, one past the last type above.
    EfiMaxMemoryType
};

// Selects how AllocatePages reads the address passed in through Memory: ignored for
// AllocateAnyPages, an upper limit for AllocateMaxAddress, the exact place wanted for
// AllocateAddress.
enum EFI_ALLOCATE_TYPE : UINT32 {
    AllocateAnyPages,
    AllocateMaxAddress,
    AllocateAddress,
    MaxAllocateType
};

// The unit of page counts in these tables, whatever page size the processor's translation tables
// use. Byte sizes must be rounded up: 10000 bytes take 3 pages.
inline constexpr UINT64 EFI_PAGE_SIZE = 4096;
// Single-bit flags for a 64-bit attribute word, combined with OR. In a memory-map descriptor the
// cacheability and protection bits state what the region supports, not how it is mapped at the
// moment.
inline constexpr UINT64 EFI_MEMORY_UC = 0x1;
inline constexpr UINT64 EFI_MEMORY_WB = 0x8;
inline constexpr UINT64 EFI_MEMORY_XP = 0x4000;
inline constexpr UINT64 EFI_MEMORY_MORE_RELIABLE = 0x10000;
inline constexpr UINT64 EFI_MEMORY_RO = 0x20000;
inline constexpr UINT64 EFI_MEMORY_SP = 0x40000;
inline constexpr UINT64 EFI_MEMORY_HOT_PLUGGABLE = 0x100000;
// Bit 63, so the flag is lost if an attribute word is narrowed to 32 bits. It has the same value
// as EFI_ERROR_BIT but an unrelated meaning.
inline constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

// Step through a memory map by the DescriptorSize that GetMemoryMap returns, not by sizeof,
// because firmware may use longer entries. With a DescriptorSize of 48, entry 2 starts at byte 96,
// while sizeof (40) would give 80.
struct EFI_MEMORY_DESCRIPTOR {
    UINT32 Type;
    // Spells out the four bytes that alignment would insert before the 64-bit address anyway, so
    // they can be initialised by name.
    UINT32 Pad;
    EFI_PHYSICAL_ADDRESS PhysicalStart;
    EFI_VIRTUAL_ADDRESS VirtualStart;
    // Counts EFI_PAGE_SIZE units, not bytes. A region at 0x40000000 with 16 pages ends just before
    // 0x40010000.
    UINT64 NumberOfPages;
    UINT64 Attribute;
};

// ---- Tables --------------------------------------------------------------

struct EFI_TABLE_HEADER {
    UINT64 Signature;
    UINT32 Revision;
    // Length of the whole table that begins with this header, not of the header's own 24 bytes.
    UINT32 HeaderSize;
    // Computed over HeaderSize bytes with this field taken as zero. Changing a member of a table,
    // for instance replacing a service pointer, makes the stored value stale until it is
    // recomputed.
    UINT32 CRC32;
    UINT32 Reserved;
};

// One element of the array that EFI_SYSTEM_TABLE points to. Entries are found by comparing
// VendorGuid; what VendorTable points to depends on that GUID.
struct EFI_CONFIGURATION_TABLE {
    EFI_GUID VendorGuid;
    VOID* VendorTable;
};

// Header of one node in a packed chain; the node's own data follows it. Length is two bytes, low
// byte first, because nodes may start at odd addresses, and it includes these four bytes: {0x14,
// 0x00} puts the next node 20 bytes on. A walk must refuse lengths below 4, since zero would never
// advance.
struct EFI_DEVICE_PATH_PROTOCOL {
    UINT8 Type;
    UINT8 SubType;
    UINT8 Length[2];
};

// A key without a character reports its ScanCode and a UnicodeChar of zero; a printable key does
// the opposite.
struct EFI_INPUT_KEY {
    UINT16 ScanCode;
    CHAR16 UnicodeChar;
};

// Declared ahead because the function types below take a pointer to the structure that contains
// them.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
typedef EFI_STATUS (*EFI_INPUT_RESET)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
// Does not wait: with no key pending it returns EFI_NOT_READY. To block, wait on WaitForKey first.
typedef EFI_STATUS (*EFI_INPUT_READ_KEY)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, EFI_INPUT_KEY* Key);
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
    EFI_INPUT_RESET Reset;
    EFI_INPUT_READ_KEY ReadKeyStroke;
    EFI_EVENT WaitForKey;
};

struct SIMPLE_TEXT_OUTPUT_MODE {
    // A count, so valid mode numbers run from 0 to MaxMode - 1.
    INT32 MaxMode;
    INT32 Mode;
    INT32 Attribute;
    INT32 CursorColumn;
    INT32 CursorRow;
    BOOLEAN CursorVisible;
};

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
// Short name for the self pointer in the signatures below. It needs the forward declaration above,
// as the structure is still incomplete here.
typedef EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL TextOut;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    EFI_STATUS (*Reset)(TextOut* This, BOOLEAN ExtendedVerification);
    // Takes a zero-terminated string; a new line needs both carriage return and line feed.
    EFI_STATUS (*OutputString)(TextOut* This, const CHAR16* String);
    EFI_STATUS (*TestString)(TextOut* This, const CHAR16* String);
    EFI_STATUS (*QueryMode)(TextOut* This, UINTN ModeNumber, UINTN* Columns, UINTN* Rows);
    EFI_STATUS (*SetMode)(TextOut* This, UINTN ModeNumber);
    EFI_STATUS (*SetAttribute)(TextOut* This, UINTN Attribute);
    EFI_STATUS (*ClearScreen)(TextOut* This);
    EFI_STATUS (*SetCursorPosition)(TextOut* This, UINTN Column, UINTN Row);
    EFI_STATUS (*EnableCursor)(TextOut* This, BOOLEAN Visible);
    // Points to state that the firmware keeps up to date; read it, and change it through the calls
    // above.
    SIMPLE_TEXT_OUTPUT_MODE* Mode;
};

enum EFI_TIMER_DELAY : UINT32 { TimerCancel, TimerPeriodic, TimerRelative };
enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };

// Event type bits, combined with OR: a timer that runs a callback when it fires is 0x80000200.
inline constexpr UINT32 EVT_TIMER = 0x80000000u;
inline constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100u;
inline constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200u;
// Priority levels, where a larger number interrupts a smaller one. Code running at a raised level
// holds back callbacks at that level and below.
inline constexpr EFI_TPL TPL_APPLICATION = 4;
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;

typedef void (*EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID* Context);

struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
    EFI_HANDLE AgentHandle;
    EFI_HANDLE ControllerHandle;
    UINT32 Attributes;
    UINT32 OpenCount;
};

inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x1;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x2;

// The order of members is the binary interface: the firmware fills slots by position. After the
// 24-byte header each slot takes 8 bytes, so slot i sits at 24 + 8 * i; AllocatePages, slot 2, is
// at 0x28. Adding, removing or moving a member redirects later calls to the wrong function.
struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;
    // Returns the previous level, which must be handed to RestoreTPL; pairs nest in reverse order.
    EFI_TPL (*RaiseTPL)(EFI_TPL NewTpl);
    void (*RestoreTPL)(EFI_TPL OldTpl);
    // Memory is both input and output, so set it before the call when Type is AllocateMaxAddress
    // or AllocateAddress. Release with FreePages and the same page count, since the address alone
    // does not carry it.
    EFI_STATUS (*AllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS* Memory);
    EFI_STATUS (*FreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
    // MemoryMapSize goes in as the buffer's size and comes out as the map's. Allocating a buffer
    // for the map can itself add entries, so leave room beyond the reported size. MapKey
    // identifies this state of the map for ExitBootServices.
    EFI_STATUS (*GetMemoryMap)(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                               UINTN* DescriptorSize, UINT32* DescriptorVersion);
    EFI_STATUS (*AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
    EFI_STATUS (*FreePool)(VOID* Buffer);
    EFI_STATUS (*CreateEvent)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                              VOID* NotifyContext, EFI_EVENT* Event);
    // TriggerTime is in units of 100 nanoseconds: one second is 10000000. Stall below takes
    // microseconds and SetWatchdogTimer takes seconds.
    EFI_STATUS (*SetTimer)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
    EFI_STATUS (*WaitForEvent)(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index);
    EFI_STATUS (*SignalEvent)(EFI_EVENT Event);
    EFI_STATUS (*CloseEvent)(EFI_EVENT Event);
    EFI_STATUS (*CheckEvent)(EFI_EVENT Event);
    // Handle is in-out: pointing to a null handle asks for a new one, otherwise the interface is
    // added to the given handle.
    EFI_STATUS (*InstallProtocolInterface)(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                           EFI_INTERFACE_TYPE InterfaceType, VOID* Interface);
    EFI_STATUS (*ReinstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                             VOID* OldInterface, VOID* NewInterface);
    EFI_STATUS (*UninstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                             VOID* Interface);
    EFI_STATUS (*HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface);
    // Holds a place in the table; without it the members below would each move up by 8 bytes.
    VOID* Reserved;
    EFI_STATUS (*RegisterProtocolNotify)(const EFI_GUID* Protocol, EFI_EVENT Event,
                                         VOID** Registration);
    // BufferSize is in bytes, unlike NoHandles in LocateHandleBuffer, which counts handles and
    // whose buffer the firmware allocates for the caller to release with FreePool.
    EFI_STATUS (*LocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                               VOID* SearchKey, UINTN* BufferSize, EFI_HANDLE* Buffer);
    // Advances the caller's DevicePath pointer to the part left unmatched, so pass a copy if the
    // start is still needed.
    EFI_STATUS (*LocateDevicePath)(const EFI_GUID* Protocol, EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                   EFI_HANDLE* Device);
    EFI_STATUS (*InstallConfigurationTable)(const EFI_GUID* Guid, VOID* Table);
    EFI_STATUS (*LoadImage)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                            EFI_DEVICE_PATH_PROTOCOL* DevicePath, VOID* SourceBuffer,
                            UINTN SourceSize, EFI_HANDLE* ImageHandle);
    EFI_STATUS (*StartImage)(EFI_HANDLE ImageHandle, UINTN* ExitDataSize, CHAR16** ExitData);
    EFI_STATUS (*Exit)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                       CHAR16* ExitData);
    EFI_STATUS (*UnloadImage)(EFI_HANDLE ImageHandle);
    // Fails with EFI_INVALID_PARAMETER if the map has changed since MapKey was obtained; fetch the
    // map again and retry. After success, boot services, including the allocators and the console,
    // may no longer be called.
    EFI_STATUS (*ExitBootServices)(EFI_HANDLE ImageHandle, UINTN MapKey);
    EFI_STATUS (*GetNextMonotonicCount)(UINT64* Count);
    EFI_STATUS (*Stall)(UINTN Microseconds);
    // A Timeout of zero turns the watchdog off.
    EFI_STATUS (*SetWatchdogTimer)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                   CHAR16* WatchdogData);
    EFI_STATUS (*ConnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE* DriverImageHandle,
                                    EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath,
                                    BOOLEAN Recursive);
    EFI_STATUS (*DisconnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                       EFI_HANDLE ChildHandle);
    EFI_STATUS (*OpenProtocol)(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface,
                               EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
                               UINT32 Attributes);
    EFI_STATUS (*CloseProtocol)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle);
    EFI_STATUS (*OpenProtocolInformation)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** EntryBuffer,
                                          UINTN* EntryCount);
    // Yields an array of pointers to GUIDs. The caller frees the array, but not the GUIDs it
    // points to.
    EFI_STATUS (*ProtocolsPerHandle)(EFI_HANDLE Handle, EFI_GUID*** ProtocolBuffer,
                                     UINTN* ProtocolBufferCount);
    EFI_STATUS (*LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                                     VOID* SearchKey, UINTN* NoHandles, EFI_HANDLE** Buffer);
    EFI_STATUS (*LocateProtocol)(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface);
    // Variadic in the firmware; never called by the boot program.
    VOID* InstallMultipleProtocolInterfaces;
    // Like the slot above, a data pointer of the same size as a function pointer, which keeps
    // CalculateCrc32 and the rest in place.
    VOID* UninstallMultipleProtocolInterfaces;
    EFI_STATUS (*CalculateCrc32)(const VOID* Data, UINTN DataSize, UINT32* Crc32);
    void (*CopyMem)(VOID* Destination, const VOID* Source, UINTN Length);
    // Size comes before Value, the reverse of memset; swapped integer arguments would convert
    // silently.
    void (*SetMem)(VOID* Buffer, UINTN Size, UINT8 Value);
    EFI_STATUS (*CreateEventEx)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                const VOID* NotifyContext, const EFI_GUID* EventGroup,
                                EFI_EVENT* Event);
};

// Pad1 fills byte 7 so that Nanosecond starts at byte 8, and the whole structure is 16 bytes.
// TimeZone is signed, in minutes from UTC, with 2047 standing for an unspecified zone.
struct EFI_TIME {
    UINT16 Year;
    UINT8 Month, Day, Hour, Minute, Second, Pad1;
    UINT32 Nanosecond;
    INT16 TimeZone;
    UINT8 Daylight, Pad2;
};

enum EFI_RESET_TYPE : UINT32 { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific };

// Bits joined with OR. Runtime access is valid only together with boot-service access, so such a
// variable carries at least 0x6.
inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x1;
inline constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
inline constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// These calls, unlike boot services, remain usable after ExitBootServices, so their code and data
// must stay mapped. Slots are positional here too.
struct EFI_RUNTIME_SERVICES {
    EFI_TABLE_HEADER Hdr;
    EFI_STATUS (*GetTime)(EFI_TIME* Time, VOID* Capabilities);
    EFI_STATUS (*SetTime)(EFI_TIME* Time);
    EFI_STATUS (*GetWakeupTime)(BOOLEAN* Enabled, BOOLEAN* Pending, EFI_TIME* Time);
    EFI_STATUS (*SetWakeupTime)(BOOLEAN Enable, EFI_TIME* Time);
    // Can take effect only once, after ExitBootServices; from then on the firmware uses the
    // virtual addresses given in the map.
    EFI_STATUS (*SetVirtualAddressMap)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                       UINT32 DescriptorVersion,
                                       EFI_MEMORY_DESCRIPTOR* VirtualMap);
    EFI_STATUS (*ConvertPointer)(UINTN DebugDisposition, VOID** Address);
    EFI_STATUS (*GetVariable)(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                              UINT32* Attributes, UINTN* DataSize, VOID* Data);
    EFI_STATUS (*GetNextVariableName)(UINTN* VariableNameSize, CHAR16* VariableName,
                                      EFI_GUID* VendorGuid);
    // Writing with a DataSize of zero deletes the variable, so an accidentally empty value does
    // not store an empty one.
    EFI_STATUS (*SetVariable)(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                              UINT32 Attributes, UINTN DataSize, const VOID* Data);
    EFI_STATUS (*GetNextHighMonotonicCount)(UINT32* HighCount);
    // Has no status because it is not expected to return.
    void (*ResetSystem)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                        VOID* ResetData);
    EFI_STATUS (*UpdateCapsule)(VOID** CapsuleHeaderArray, UINTN CapsuleCount,
                                EFI_PHYSICAL_ADDRESS ScatterGatherList);
    EFI_STATUS (*QueryCapsuleCapabilities)(VOID** CapsuleHeaderArray, UINTN CapsuleCount,
                                           UINT64* MaximumCapsuleSize, EFI_RESET_TYPE* ResetType);
    EFI_STATUS (*QueryVariableInfo)(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                                    UINT64* RemainingVariableStorageSize,
                                    UINT64* MaximumVariableSize);
};

// The entry point to the other tables. ExitBootServices clears the console members and
// BootServices, so use them only before that call.
struct EFI_SYSTEM_TABLE {
    EFI_TABLE_HEADER Hdr;
    CHAR16* FirmwareVendor;
    UINT32 FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
    EFI_HANDLE StandardErrorHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
    EFI_RUNTIME_SERVICES* RuntimeServices;
    EFI_BOOT_SERVICES* BootServices;
    UINTN NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE* ConfigurationTable;
};

// ---- Loaded image --------------------------------------------------------

struct EFI_LOADED_IMAGE_PROTOCOL {
    UINT32 Revision;
    EFI_HANDLE ParentHandle;
    EFI_SYSTEM_TABLE* SystemTable;
    EFI_HANDLE DeviceHandle;
    EFI_DEVICE_PATH_PROTOCOL* FilePath;
    VOID* Reserved;
    // A byte count, not a character count: 20 bytes hold ten CHAR16 units. Bound reads of
    // LoadOptions by this size instead of relying on a terminator.
    UINT32 LoadOptionsSize;
    VOID* LoadOptions;
    VOID* ImageBase;
    UINT64 ImageSize;
    EFI_MEMORY_TYPE ImageCodeType;
    EFI_MEMORY_TYPE ImageDataType;
    EFI_STATUS (*Unload)(EFI_HANDLE ImageHandle);
};

// ---- Runtime properties ------------------------------------------------------

struct EFI_RT_PROPERTIES_TABLE {
    UINT16 Version;
    UINT16 Length;
    // One bit per runtime service, set when the service still works after ExitBootServices. If the
    // firmware publishes no such table, all of them are taken as supported.
    UINT32 RuntimeServicesSupported;
};
// Bit 7 of the mask above; test it with AND, since other bits are normally set as well.
inline constexpr UINT32 EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x80;

// Protocol interfaces beyond the console and the loaded image.
// efi/numbers_check.cpp checks their numbers and layouts against literals.
#pragma once

#include "efi/efi.h"

// ---- Random numbers --------------------------------------------------------

struct EFI_RNG_PROTOCOL;
struct EFI_RNG_PROTOCOL {
    EFI_STATUS (*GetInfo)(EFI_RNG_PROTOCOL* This, UINTN* RNGAlgorithmListSize,
                          EFI_GUID* RNGAlgorithmList);
    EFI_STATUS (*GetRNG)(EFI_RNG_PROTOCOL* This, const EFI_GUID* RNGAlgorithm,
                         UINTN RNGValueLength, UINT8* RNGValue);
};

// ---- Memory attributes -----------------------------------------------------

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL;
struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
    EFI_STATUS (*GetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This,
                                      EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                      UINT64* Attributes);
    EFI_STATUS (*SetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This,
                                      EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                      UINT64 Attributes);
    EFI_STATUS (*ClearMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This,
                                        EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                        UINT64 Attributes);
};

// ---- Measurement: TCG2 and confidential computing ------------------------------
//
// Both protocols take the same packed event record; only the index field's
// meaning differs (a PCR, or a measurement register).

#pragma pack(push, 1)
struct EFI_TCG2_EVENT_HEADER {
    UINT32 HeaderSize;
    UINT16 HeaderVersion;
    UINT32 PCRIndex;
    UINT32 EventType;
};
struct EFI_TCG2_EVENT {
    UINT32 Size;
    EFI_TCG2_EVENT_HEADER Header;
    UINT8 Event[1];
};
#pragma pack(pop)

typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
inline constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x1;
inline constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x2;

struct EFI_TCG2_PROTOCOL;
struct EFI_TCG2_PROTOCOL {
    EFI_STATUS (*GetCapability)(EFI_TCG2_PROTOCOL* This, VOID* ProtocolCapability);
    EFI_STATUS (*GetEventLog)(EFI_TCG2_PROTOCOL* This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                              EFI_PHYSICAL_ADDRESS* EventLogLocation,
                              EFI_PHYSICAL_ADDRESS* EventLogLastEntry,
                              BOOLEAN* EventLogTruncated);
    EFI_STATUS (*HashLogExtendEvent)(EFI_TCG2_PROTOCOL* This, UINT64 Flags,
                                     EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                     EFI_TCG2_EVENT* EfiTcgEvent);
    VOID* SubmitCommand;
    VOID* GetActivePcrBanks;
    VOID* SetActivePcrBanks;
    VOID* GetResultOfSetActivePcrBanks;
};

struct EFI_CC_MEASUREMENT_PROTOCOL;
struct EFI_CC_MEASUREMENT_PROTOCOL {
    EFI_STATUS (*GetCapability)(EFI_CC_MEASUREMENT_PROTOCOL* This, VOID* ProtocolCapability);
    EFI_STATUS (*GetEventLog)(EFI_CC_MEASUREMENT_PROTOCOL* This,
                              EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                              EFI_PHYSICAL_ADDRESS* EventLogLocation,
                              EFI_PHYSICAL_ADDRESS* EventLogLastEntry,
                              BOOLEAN* EventLogTruncated);
    EFI_STATUS (*HashLogExtendEvent)(EFI_CC_MEASUREMENT_PROTOCOL* This, UINT64 Flags,
                                     EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                     EFI_TCG2_EVENT* EfiCcEvent);
    EFI_STATUS (*MapPcrToMrIndex)(EFI_CC_MEASUREMENT_PROTOCOL* This, UINT32 PcrIndex,
                                  UINT32* MrIndex);
};

// ---- Device paths ----------------------------------------------------------------

inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 MEDIA_VENDOR_DP = 0x03;
inline constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7f;
inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;

#pragma pack(push, 1)
struct VENDOR_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    EFI_GUID Guid;
};
#pragma pack(pop)

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
    EFI_DEVICE_PATH_PROTOCOL* (*ConvertTextToDeviceNode)(const CHAR16* TextDeviceNode);
    EFI_DEVICE_PATH_PROTOCOL* (*ConvertTextToDevicePath)(const CHAR16* TextDevicePath);
};

// ---- Files ---------------------------------------------------------------------------

inline constexpr UINT64 EFI_FILE_MODE_READ = 0x1;
inline constexpr UINT64 EFI_FILE_DIRECTORY = 0x10;
inline constexpr UINT64 EFI_FILE_ARCHIVE = 0x20;

struct EFI_FILE_PROTOCOL;
struct EFI_FILE_PROTOCOL {
    UINT64 Revision;
    EFI_STATUS (*Open)(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle,
                       const CHAR16* FileName, UINT64 OpenMode, UINT64 Attributes);
    EFI_STATUS (*Close)(EFI_FILE_PROTOCOL* This);
    EFI_STATUS (*Delete)(EFI_FILE_PROTOCOL* This);
    EFI_STATUS (*Read)(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer);
    EFI_STATUS (*Write)(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, VOID* Buffer);
    EFI_STATUS (*GetPosition)(EFI_FILE_PROTOCOL* This, UINT64* Position);
    EFI_STATUS (*SetPosition)(EFI_FILE_PROTOCOL* This, UINT64 Position);
    EFI_STATUS (*GetInfo)(EFI_FILE_PROTOCOL* This, const EFI_GUID* InformationType,
                          UINTN* BufferSize, VOID* Buffer);
    EFI_STATUS (*SetInfo)(EFI_FILE_PROTOCOL* This, const EFI_GUID* InformationType,
                          UINTN BufferSize, VOID* Buffer);
    EFI_STATUS (*Flush)(EFI_FILE_PROTOCOL* This);
};

struct EFI_FILE_INFO {
    UINT64 Size;
    UINT64 FileSize;
    UINT64 PhysicalSize;
    EFI_TIME CreateTime;
    EFI_TIME LastAccessTime;
    EFI_TIME ModificationTime;
    UINT64 Attribute;
    CHAR16 FileName[1];
};

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    UINT64 Revision;
    EFI_STATUS (*OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, EFI_FILE_PROTOCOL** Root);
};

struct EFI_LOAD_FILE2_PROTOCOL;
struct EFI_LOAD_FILE2_PROTOCOL {
    EFI_STATUS (*LoadFile)(EFI_LOAD_FILE2_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* FilePath,
                           BOOLEAN BootPolicy, UINTN* BufferSize, VOID* Buffer);
};

// ---- Graphics output --------------------------------------------------------------

enum EFI_GRAPHICS_PIXEL_FORMAT : UINT32 {
    PixelRedGreenBlueReserved8BitPerColor,
    PixelBlueGreenRedReserved8BitPerColor,
    PixelBitMask,
    PixelBltOnly,
    PixelFormatMax
};

struct EFI_PIXEL_BITMASK {
    UINT32 RedMask;
    UINT32 GreenMask;
    UINT32 BlueMask;
    UINT32 ReservedMask;
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
    UINT32 Version;
    UINT32 HorizontalResolution;
    UINT32 VerticalResolution;
    EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
    EFI_PIXEL_BITMASK PixelInformation;
    UINT32 PixelsPerScanLine;
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
    UINT32 MaxMode;
    UINT32 Mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info;
    UINTN SizeOfInfo;
    EFI_PHYSICAL_ADDRESS FrameBufferBase;
    UINTN FrameBufferSize;
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL;
struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
    EFI_STATUS (*QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber,
                            UINTN* SizeOfInfo, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info);
    EFI_STATUS (*SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber);
    VOID* Blt;  // never called
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode;
};

struct EFI_EDID_PROTOCOL {
    UINT32 SizeOfEdid;
    UINT8* Edid;
};

// ---- PCI I/O --------------------------------------------------------------------------

enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
    EfiPciIoWidthUint8,
    EfiPciIoWidthUint16,
    EfiPciIoWidthUint32,
    EfiPciIoWidthUint64,
};

struct EFI_PCI_IO_PROTOCOL;
typedef EFI_STATUS (*EFI_PCI_IO_PROTOCOL_IO_MEM)(EFI_PCI_IO_PROTOCOL* This,
                                                 EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                                                 UINT64 Offset, UINTN Count, VOID* Buffer);
typedef EFI_STATUS (*EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL* This,
                                                 EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                                 UINTN Count, VOID* Buffer);
struct EFI_PCI_IO_PROTOCOL_ACCESS {
    EFI_PCI_IO_PROTOCOL_IO_MEM Read;
    EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
    EFI_PCI_IO_PROTOCOL_CONFIG Read;
    EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

struct EFI_PCI_IO_PROTOCOL {
    VOID* PollMem;
    VOID* PollIo;
    EFI_PCI_IO_PROTOCOL_ACCESS Mem;
    EFI_PCI_IO_PROTOCOL_ACCESS Io;
    EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
    VOID* CopyMem;
    VOID* Map;
    VOID* Unmap;
    VOID* AllocateBuffer;
    VOID* FreeBuffer;
    VOID* Flush;
    EFI_STATUS (*GetLocation)(EFI_PCI_IO_PROTOCOL* This, UINTN* SegmentNumber, UINTN* BusNumber,
                              UINTN* DeviceNumber, UINTN* FunctionNumber);
    VOID* Attributes;
    VOID* GetBarAttributes;
    VOID* SetBarAttributes;
    UINT64 RomSize;
    VOID* RomImage;
};

// ---- SMBIOS --------------------------------------------------------------------------

typedef UINT16 EFI_SMBIOS_HANDLE;
typedef UINT8 EFI_SMBIOS_TYPE;
inline constexpr EFI_SMBIOS_HANDLE SMBIOS_HANDLE_PI_RESERVED = 0xfffe;

#pragma pack(push, 1)
struct EFI_SMBIOS_TABLE_HEADER {
    UINT8 Type;
    UINT8 Length;
    UINT16 Handle;
};
#pragma pack(pop)

struct EFI_SMBIOS_PROTOCOL;
struct EFI_SMBIOS_PROTOCOL {
    VOID* Add;
    VOID* UpdateString;
    VOID* Remove;
    EFI_STATUS (*GetNext)(const EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE* SmbiosHandle,
                          EFI_SMBIOS_TYPE* Type, EFI_SMBIOS_TABLE_HEADER** Record,
                          EFI_HANDLE* ProducerHandle);
    UINT8 MajorVersion;
    UINT8 MinorVersion;
};

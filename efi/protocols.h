// Protocol interfaces beyond the console and the loaded image.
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
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);
static_assert(offsetof(EFI_TCG2_EVENT, Event) == 18);

typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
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

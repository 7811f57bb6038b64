#include "inputs/random.h"

#include "efi/guids.h"
#include "efi/protocols.h"
#include "firmware/system_table.h"

EFI_STATUS efi_get_random_bytes(UINTN size, void* buffer) {
    EFI_RNG_PROTOCOL* rng = nullptr;
    EFI_STATUS status = stub_bs()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr,
                                                  reinterpret_cast<void**>(&rng));
    if (status != EFI_SUCCESS) return status;
    return rng->GetRNG(rng, nullptr, size, static_cast<UINT8*>(buffer));
}

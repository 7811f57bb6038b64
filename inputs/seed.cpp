// The seed table: 32 bytes from the random-number protocol (raw algorithm
// first), the "RandomSeed" variable (deleted before its bytes are used) and
// the seed of a table an earlier boot stage left. Seed material this code
// drops is zeroed before its block goes back to the firmware.
#include "inputs/seed.h"

#include <string.h>

#include "efi/guids.h"
#include "efi/protocols.h"
#include "firmware/console.h"
#include "firmware/memory.h"
#include "firmware/system_table.h"

namespace {

constexpr CHAR16 kSeedVariable[] = u"RandomSeed";
constexpr uint32_t kProtocolBytes = 32;
constexpr uint32_t kEarlierSeedMax = 512;
// The size field is 32 bits; a count this large cannot be allocated.
constexpr uint64_t kCountLimit = 1ull << 31;

void warn_seed_lost(const char* message, bool earlier) {
    stub_log(message);
    if (earlier) stub_log(STUB_LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
}

}  // namespace

EFI_STATUS stub_gather_boot_seed() {
    EFI_RNG_PROTOCOL* rng = nullptr;
    const EFI_STATUS lookup = stub_bs()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr,
                                                        reinterpret_cast<void**>(&rng));
    const bool found = lookup == EFI_SUCCESS;

    // The probe's status says nothing useful; the size it reports does.
    UINTN variable_size = 0;
    stub_rt()->GetVariable(kSeedVariable, &BOOT_SEED_TABLE_GUID, nullptr, &variable_size, nullptr);
    if (!found && variable_size == 0) return lookup;

    BootSeedTable* earlier =
        static_cast<BootSeedTable*>(stub_lookup_vendor_table(BOOT_SEED_TABLE_GUID));
    const uint32_t earlier_size =
        earlier && earlier->size <= kEarlierSeedMax ? earlier->size : 0;

    // In 64 bits, so that no variable size can wrap the count small.
    const uint64_t reserved = variable_size < kCountLimit
                                  ? (found ? kProtocolBytes : 0) + variable_size + earlier_size
                                  : kCountLimit;

    BootSeedTable* seed = nullptr;
    EFI_STATUS status = EFI_OUT_OF_RESOURCES;
    if (reserved < kCountLimit)
        status = stub_bs()->AllocatePool(EfiACPIReclaimMemory, sizeof *seed + reserved,
                                         reinterpret_cast<void**>(&seed));
    if (efi_is_error(status)) {
        warn_seed_lost(STUB_LOG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n",
                       earlier != nullptr);
        return status;
    }

    uint32_t count = 0;
    // What the failure path reports: the step that failed last. A lookup
    // that gave no interface found nothing.
    EFI_STATUS failed = found ? EFI_NOT_FOUND : lookup;
    if (found && rng) {
        status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW_GUID, kProtocolBytes, seed->bytes);
        if (status == EFI_UNSUPPORTED)
            status = rng->GetRNG(rng, nullptr, kProtocolBytes, seed->bytes);
        if (efi_is_error(status)) failed = status;
        else count = kProtocolBytes;
    }

    if (variable_size != 0) {
        uint8_t* bytes = seed->bytes + count;
        UINTN read = variable_size;
        status = stub_rt()->GetVariable(kSeedVariable, &BOOT_SEED_TABLE_GUID, nullptr, &read,
                                        bytes);
        // More than was reserved would put the count beyond the block.
        if (!efi_is_error(status) && read > variable_size) status = EFI_BUFFER_TOO_SMALL;
        // Contents that are not gone from the variable are never used.
        if (!efi_is_error(status))
            status = stub_rt()->SetVariable(kSeedVariable, &BOOT_SEED_TABLE_GUID, 0, 0, nullptr);
        if (efi_is_error(status)) {
            memset(bytes, 0, variable_size);
            failed = status;
        } else {
            count += static_cast<uint32_t>(read);
        }
    }

    if (count != 0) {
        if (earlier_size != 0) memmove(seed->bytes + count, earlier->bytes, earlier_size);
        seed->size = count + earlier_size;
        status = stub_bs()->InstallConfigurationTable(&BOOT_SEED_TABLE_GUID, seed);
        if (!efi_is_error(status)) {
            if (earlier_size != 0) {
                memset(earlier->bytes, 0, earlier_size);
                stub_bs()->FreePool(earlier);
            }
            return EFI_SUCCESS;
        }
        failed = status;
    }

    memset(seed, 0, sizeof *seed + reserved);
    stub_bs()->FreePool(seed);
    warn_seed_lost(
        STUB_LOG_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n",
        earlier != nullptr);
    return failed;
}

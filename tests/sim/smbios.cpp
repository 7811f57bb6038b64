/*
 * Serves SMBIOS records through GetNext, which walks the records vector by handle. A caller starts
 * with the reserved handle and passes back the one each call leaves, until EFI_NOT_FOUND. The
 * builders leave the handle bytes zero and add fills them in, so records go through add before a
 * walk. The record pointers handed out lead into the vector's own bytes.
 */
#include "tests/sim/smbios.h"

#include <type_traits>

#include "efi/guids.h"
#include "tests/sim/firmware.h"
#include "tests/sim/member_call.h"

namespace sim {

static_assert(std::is_standard_layout_v<FakeSmbios>);

namespace {

uint16_t handle_of(const std::vector<uint8_t>& record) {
    // Little-endian: bytes 0x02, 0x01 give 0x0102.
    return static_cast<uint16_t>(record[2] | record[3] << 8);
}

// From the record after *handle (the first for 0xFFFE), the next of the type
// (of any type when type is null).
EFI_STATUS get_next(const EFI_SMBIOS_PROTOCOL* self, EFI_SMBIOS_HANDLE* handle,
                    EFI_SMBIOS_TYPE* type, EFI_SMBIOS_TABLE_HEADER** record, EFI_HANDLE* producer) {
    // A null type is logged as 0x100, which no 8-bit type can equal.
    return member_call(
        Call::SmbiosGetNext, {handle ? *handle : 0u, type ? *type : 0x100u, pointer_arg(record), 0},
        [&]() -> EFI_STATUS {
            if (!handle || !record) return EFI_INVALID_PARAMETER;
            auto& records =
                const_cast<FakeSmbios*>(reinterpret_cast<const FakeSmbios*>(self))->records;
            size_t next = 0;
            if (*handle != SMBIOS_HANDLE_PI_RESERVED) {
                while (next < records.size() && handle_of(records[next]) != *handle) next++;
                // An unknown handle is left as it was, whereas running out of records resets it.
                if (next == records.size()) return EFI_NOT_FOUND;
                next++;
            }
            for (; next < records.size(); next++) {
                if (type && records[next][0] != *type) continue;
                *handle = handle_of(records[next]);
                *record = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER*>(records[next].data());
                if (producer) *producer = nullptr;
                return EFI_SUCCESS;
            }
            *handle = SMBIOS_HANDLE_PI_RESERVED;
            // With the handle reserved again, another call starts over at the first record.
            return EFI_NOT_FOUND;
        });
}

}  // namespace

std::vector<uint8_t> smbios_record(uint8_t type, const std::vector<uint8_t>& formatted,
                                   const std::vector<std::string>& strings) {
    // The length is one byte, so formatted may hold at most 251 bytes.
    std::vector<uint8_t> r = {type, static_cast<uint8_t>(4 + formatted.size()), 0, 0};
    r.insert(r.end(), formatted.begin(), formatted.end());
    for (const std::string& s : strings) {
        r.insert(r.end(), s.begin(), s.end());
        r.push_back(0);
    }
    if (strings.empty()) r.push_back(0);
    r.push_back(0);
    return r;
}

std::vector<uint8_t> smbios_processor(uint32_t id, uint8_t version,
                                      const std::vector<std::string>& strings) {
    // Indexes here are record offsets less the 4-byte header: the ID at offset 8 begins at index
    // 4, low byte first.
    std::vector<uint8_t> formatted(0x1a - 4, 0);
    for (int i = 0; i < 4; i++) formatted[8 - 4 + i] = static_cast<uint8_t>(id >> (8 * i));
    formatted[0x10 - 4] = version;
    return smbios_record(4, formatted, strings);
}

FakeSmbios::FakeSmbios() {
    protocol.GetNext = get_next;
    protocol.MajorVersion = 3;
}

void FakeSmbios::add(std::vector<uint8_t> record) {
    // Taken before the push, so the first record gets 1; record needs its four header bytes
    // already.
    const uint16_t handle = static_cast<uint16_t>(records.size() + 1);
    record[2] = static_cast<uint8_t>(handle);
    record[3] = static_cast<uint8_t>(handle >> 8);
    records.push_back(std::move(record));
}

void FakeSmbios::install() {
    Firmware& fw = Firmware::current();
    fw.install_protocol(fw.new_handle(), EFI_SMBIOS_PROTOCOL_GUID, &protocol);
}

}  // namespace sim

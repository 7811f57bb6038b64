// A simulated UEFI firmware for the host tests: system table, boot services,
// runtime services, memory map, pools, protocols, configuration tables,
// console and events, with a call log, failures injectable into any call,
// and a ledger of every page, pool and event the program holds.
//
// Every service entry starts as "unsupported"; the constructor installs the
// core platform (memory, pools, protocols, configuration tables, console,
// events, variables, ExitBootServices). A test replaces any entry by assigning
// a plain function to fw.bs / fw.rt; Firmware::current() reaches the state.
// The program's system-table reference is the program's to set: the entry
// does, and tests of later routines use RoutineFirmware (fixture.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "efi/efi.h"

namespace sim {

enum class Call : int {
    // Boot services, in table order.
    RaiseTPL, RestoreTPL, AllocatePages, FreePages, GetMemoryMap, AllocatePool, FreePool,
    CreateEvent, SetTimer, WaitForEvent, SignalEvent, CloseEvent, CheckEvent,
    InstallProtocolInterface, ReinstallProtocolInterface, UninstallProtocolInterface,
    HandleProtocol, RegisterProtocolNotify, LocateHandle, LocateDevicePath,
    InstallConfigurationTable, LoadImage, StartImage, Exit, UnloadImage, ExitBootServices,
    GetNextMonotonicCount, Stall, SetWatchdogTimer, ConnectController, DisconnectController,
    OpenProtocol, CloseProtocol, OpenProtocolInformation, ProtocolsPerHandle,
    LocateHandleBuffer, LocateProtocol, CalculateCrc32, CopyMem, SetMem, CreateEventEx,
    // Runtime services.
    GetTime, SetTime, GetWakeupTime, SetWakeupTime, SetVirtualAddressMap, ConvertPointer,
    GetVariable, GetNextVariableName, SetVariable, GetNextHighMonotonicCount, ResetSystem,
    UpdateCapsule, QueryCapsuleCapabilities, QueryVariableInfo,
    // Console protocols.
    OutputString, ReadKeyStroke,
    // Members of the other protocols. Their fakes log each call through
    // enter()/leave(), so a test can fail any of them and count them all.
    GetRNG, GetMemoryAttributes, SetMemoryAttributes, ClearMemoryAttributes,
    Tcg2GetEventLog, Tcg2HashLogExtendEvent, CcGetEventLog, CcHashLogExtendEvent,
    CcMapPcrToMrIndex, ConvertTextToDevicePath, OpenVolume, FileOpen, FileClose, FileRead,
    FileGetInfo, LoadFile, GopQueryMode, GopSetMode, PciGetLocation, PciRead, PciWrite,
    SmbiosGetNext,
    Count
};

const char* call_name(Call c);

struct Record {
    Call call;
    std::array<uint64_t, 4> args;
    EFI_STATUS status;
};

// A memory-map entry of the simulation.
struct Region {
    EFI_MEMORY_TYPE type;
    uint64_t start;
    uint64_t pages;
    uint64_t attribute;
    uint64_t virtual_start = 0;
    // The add_region call it comes from. Free pieces of one region merge
    // again, as on a real firmware; regions a test added stay apart.
    uint64_t origin = 0;
};

// What freed pages (of the backed memory) and pools are filled with, so that
// a use after release reads nonsense. Sanitized builds report a read of a
// freed pool before it sees this.
inline constexpr uint8_t kFreedByte = 0xdf;

struct PageBlock {
    uint64_t start;
    uint64_t pages;
    EFI_MEMORY_TYPE type;
};

struct PoolBlock {
    void* address;
    uint64_t size;
    EFI_MEMORY_TYPE type;
};

class Firmware {
public:
    // backed_bytes of real host memory form the first conventional region
    // (2 MiB aligned), so pages the program allocates can be written.
    explicit Firmware(uint64_t backed_bytes = 64ull << 20);
    ~Firmware();
    Firmware(const Firmware&) = delete;
    Firmware& operator=(const Firmware&) = delete;

    static Firmware& current();

    EFI_SYSTEM_TABLE st{};
    EFI_BOOT_SERVICES bs{};
    EFI_RUNTIME_SERVICES rt{};
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out{};
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in{};
    EFI_LOADED_IMAGE_PROTOCOL loaded_image{};

    EFI_SYSTEM_TABLE* system_table() { return &st; }
    EFI_HANDLE image_handle() const { return image_handle_; }
    // Load options as the firmware hands them over: UTF-16 units, the size in
    // bytes given separately (it need not be even or count a NUL).
    void set_load_options(const std::u16string& units, int64_t size_bytes = -1);
    void set_load_options_bytes(const std::vector<uint8_t>& bytes);

    // ---- Failure injection and the call log ----
    // The nth call (1-based, counted from the firmware's start) of c returns
    // status and has no effect; count consecutive calls fail (0: all later).
    void fail(Call c, EFI_STATUS status, int nth = 1, int count = 1);
    // Runs after each completed call of c, with its 1-based number.
    void after(Call c, std::function<void(int)> hook);
    void unsupported(Call c);  // resets an entry to "unsupported"
    const std::vector<Record>& calls() const { return calls_; }
    int count(Call c) const;
    std::vector<Record> calls_of(Call c) const;
    std::vector<uint64_t> args_of(Call c, int index) const;  // that argument of each call of c
    std::string call_log() const;

    // ---- Memory ----
    uint64_t backed_base() const { return backed_base_; }
    uint64_t backed_bytes() const { return backed_bytes_; }
    void clear_map();
    void add_region(EFI_MEMORY_TYPE type, uint64_t start, uint64_t pages,
                    uint64_t attribute = EFI_MEMORY_WB);
    std::vector<Region>& regions() { return regions_; }
    void set_descriptor_size(uint64_t size) { descriptor_size_ = size; }
    uint64_t descriptor_size() const { return descriptor_size_; }
    // Changes with every page or pool allocation and release and every
    // table installation; ExitBootServices accepts only the current key.
    uint64_t map_key() const { return map_key_; }

    // ---- Ledger: what the program holds ----
    std::vector<PageBlock> pages() const;
    std::vector<PoolBlock> pools() const;
    // Once asked, every pool block's bytes as they were when FreePool was
    // called, so a test can see what a block held when it was given back.
    struct FreedPool {
        void* address;
        EFI_MEMORY_TYPE type;
        std::vector<uint8_t> bytes;
    };
    void keep_freed_pools() { keep_freed_ = true; }
    const std::vector<FreedPool>& freed_pools() const { return freed_; }
    uint64_t pages_held() const;
    // Also held: each configuration table the program installed and has not
    // removed, unless the test keeps it (below).
    bool ledger_empty() const;
    std::string describe_ledger() const;
    // A table the program installs to stay, for the kernel: the ledger counts
    // neither it nor the pool or pages that hold its record.
    void keep_table(const EFI_GUID& guid) { kept_tables_.push_back(guid); }
    // Misuse seen: frees of what was never allocated or of the record of an
    // installed table, calls after ExitBootServices (refused with
    // EFI_UNSUPPORTED and no effect), waits that could never end.
    const std::vector<std::string>& errors() const { return errors_; }
    void error(const std::string& what) { errors_.push_back(what); }

    // ---- Protocols ----
    EFI_HANDLE new_handle();
    void install_protocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
    void* protocol(EFI_HANDLE handle, const EFI_GUID& guid) const;

    // ---- Configuration tables ----
    void* table(const EFI_GUID& guid) const;
    void set_table(const EFI_GUID& guid, void* table);  // as the firmware's own
    // A pool-block table left installed for the kernel: removed, its block
    // freed and its bytes returned (address null when there is none).
    FreedPool release_table(const EFI_GUID& guid);
    // What the kernel keeps once entered, or a failed exit leaves behind,
    // given back so that the ledger closes: the tables named released as
    // above, then every page and pool still held freed.
    void release_all(std::initializer_list<EFI_GUID> tables);

    // ---- Console ----
    const std::vector<std::u16string>& output_calls() const { return output_; }
    std::u16string console_units() const;
    std::string console_text() const;   // all output as UTF-8, CR LF kept
    std::string console_lines() const;  // the same with every CR dropped
    void clear_console() { output_.clear(); }
    void push_key(EFI_INPUT_KEY key) { keys_.push_back(key); }

    // ---- Events ----
    size_t open_events() const { return events_.size(); }
    uint64_t last_timer_trigger() const { return last_timer_trigger_; }
    uint64_t stalled_microseconds() const { return stalled_; }

    // ---- Variables ----
    struct Variable {
        uint32_t attributes;
        std::vector<uint8_t> data;
    };
    void set_variable(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                      std::vector<uint8_t> data);
    const Variable* variable(const std::u16string& name, const EFI_GUID& guid) const;

    bool boot_services_exited() const { return exited_; }

    // ---- SetVirtualAddressMap: what the program handed over ----
    // Installed with the core platform. Answers EFI_SUCCESS unless a test
    // fails the call; either way the map is kept (a copy of its map_size
    // bytes). Before ExitBootServices, or a second time, it is a misuse.
    struct VirtualMapCall {
        uint64_t map_size;
        uint64_t descriptor_size;
        uint32_t descriptor_version;
        std::vector<uint8_t> descriptors;
    };
    const std::vector<VirtualMapCall>& virtual_map_calls() const { return virtual_maps_; }

    // ---- Internals used by the service entries ----
    struct Event;
    bool enter(Call c, std::array<uint64_t, 4> args, EFI_STATUS* injected);
    EFI_STATUS leave(EFI_STATUS status);

    EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                              UINTN pages, EFI_PHYSICAL_ADDRESS* memory);
    EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
    EFI_STATUS get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                              UINTN* descriptor_size, UINT32* version);
    EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** buffer);
    EFI_STATUS free_pool(void* buffer);
    EFI_STATUS create_event(UINT32 type, EFI_EVENT* event);
    EFI_STATUS set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 time);
    EFI_STATUS wait_for_event(UINTN n, EFI_EVENT* events, UINTN* index);
    EFI_STATUS close_event(EFI_EVENT event);
    EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID* guid, void** interface);
    EFI_STATUS locate_protocol(const EFI_GUID* guid, void** interface);
    EFI_STATUS locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid,
                                    UINTN* count, EFI_HANDLE** buffer);
    EFI_STATUS install_configuration_table(const EFI_GUID* guid, void* table);
    void note_program_table(const EFI_GUID& guid, void* table);
    EFI_STATUS exit_boot_services(EFI_HANDLE image, UINTN key);
    EFI_STATUS set_virtual_address_map(UINTN size, UINTN descriptor_size, UINT32 version,
                                       const EFI_MEMORY_DESCRIPTOR* map);
    EFI_STATUS get_variable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                            UINTN* size, void* data);
    EFI_STATUS set_variable_service(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                                    UINTN size, const void* data);
    EFI_STATUS output_string(const CHAR16* text);
    EFI_STATUS read_key(EFI_INPUT_KEY* key);
    void stall(UINTN usecs) { stalled_ += usecs; }

private:
    struct Rule {
        Call call;
        int first;
        int last;  // inclusive; 0 = no end
        EFI_STATUS status;
    };
    struct ProtocolEntry {
        EFI_HANDLE handle;
        EFI_GUID guid;
        void* interface;
    };

    void install_core();
    void publish_tables();
    // Converts [start, start + pages) from the types accepted by from to `to`,
    // splitting regions at the edges; false when some page does not qualify.
    bool convert(uint64_t start, uint64_t pages, bool (*from)(EFI_MEMORY_TYPE), EFI_MEMORY_TYPE to);
    bool find_free(uint64_t pages, uint64_t max_end, uint64_t* start) const;
    void merge_free_pieces();
    std::vector<std::string> held() const;
    bool kept_record(uint64_t start, uint64_t bytes) const;
    void check_table_records(uint64_t start, uint64_t bytes, const char* what);

    std::vector<Rule> rules_;
    std::vector<Record> calls_;
    std::array<int, static_cast<int>(Call::Count)> counts_{};
    std::map<int, std::vector<std::function<void(int)>>> hooks_;
    size_t open_record_ = 0;

    void* backed_map_ = nullptr;
    uint64_t backed_map_bytes_ = 0;
    uint64_t backed_base_ = 0;
    uint64_t backed_bytes_ = 0;
    std::vector<Region> regions_;
    uint64_t descriptor_size_ = 48;
    uint64_t map_key_ = 1;
    uint64_t regions_added_ = 0;
    std::map<uint64_t, PageBlock> owned_;  // by start
    std::map<void*, PoolBlock> pools_;
    bool keep_freed_ = false;
    std::vector<FreedPool> freed_;

    std::vector<std::unique_ptr<int>> handles_;
    std::vector<ProtocolEntry> protocols_;
    std::vector<EFI_CONFIGURATION_TABLE> tables_;
    std::vector<EFI_GUID> program_tables_;  // installed through the boot service
    std::vector<EFI_GUID> kept_tables_;

    std::vector<std::u16string> output_;
    std::vector<EFI_INPUT_KEY> keys_;
    std::map<EFI_EVENT, std::unique_ptr<Event>> events_;
    Event* key_event_ = nullptr;
    std::unique_ptr<Event> key_event_storage_;
    uint64_t last_timer_trigger_ = 0;
    uint64_t stalled_ = 0;

    std::map<std::pair<std::u16string, std::string>, Variable> variables_;
    std::vector<uint8_t> load_options_;
    EFI_HANDLE image_handle_ = nullptr;
    bool exited_ = false;
    std::vector<VirtualMapCall> virtual_maps_;
    std::vector<std::string> errors_;
};

std::string guid_text(const EFI_GUID& g);
bool guid_equal(const EFI_GUID& a, const EFI_GUID& b);
std::string status_name(EFI_STATUS s);

// Sets every global of the boot program back to its load-time value.
void reset_boot_globals();

}  // namespace sim

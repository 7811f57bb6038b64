/*
 * Simulates a UEFI machine inside a host process: it fills the boot, runtime and console tables
 * with function pointers that lead back to one current Firmware object. A call from the program
 * enters through a table slot, is logged and checked against the failure rules by enter(), usually
 * runs a Firmware member, and closes its log record in leave(), which then runs the hooks. The
 * members keep the memory map apart from the ledgers of pages, pools and events the program holds,
 * so a test can ask what was left behind. Map changes and pool traffic move the map key, which
 * ExitBootServices compares with the caller's. Once that call succeeds, enter() refuses everything
 * but the runtime services.
 */
#include "tests/sim/firmware.h"

#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "efi/guids.h"

namespace sim {

namespace {

// The table slots are plain C function pointers with no context argument, so the entries find
// their object here. The constructor sets it and the destructor clears it; two live firmwares
// would overwrite each other's, hence the assert in the constructor.
Firmware* g_current = nullptr;

// Each name must be both a Call enumerator and a slot of the boot services table, because the list
// is expanded into call_name(), into the constructor that fills the slots and into unsupported().
#define SIM_BOOT_SERVICES(X)                                                                    \
    X(RaiseTPL) X(RestoreTPL) X(AllocatePages) X(FreePages) X(GetMemoryMap) X(AllocatePool)      \
    X(FreePool) X(CreateEvent) X(SetTimer) X(WaitForEvent) X(SignalEvent) X(CloseEvent)          \
    X(CheckEvent) X(InstallProtocolInterface) X(ReinstallProtocolInterface)                       \
    X(UninstallProtocolInterface) X(HandleProtocol) X(RegisterProtocolNotify) X(LocateHandle)     \
    X(LocateDevicePath) X(InstallConfigurationTable) X(LoadImage) X(StartImage) X(Exit)          \
    X(UnloadImage) X(ExitBootServices) X(GetNextMonotonicCount) X(Stall) X(SetWatchdogTimer)     \
    X(ConnectController) X(DisconnectController) X(OpenProtocol) X(CloseProtocol)                \
    X(OpenProtocolInformation) X(ProtocolsPerHandle) X(LocateHandleBuffer) X(LocateProtocol)     \
    X(CalculateCrc32) X(CopyMem) X(SetMem) X(CreateEventEx)

// These names have Call enumerators for the log but no slot in the firmware's tables. The fakes
// that own such protocols have to supply the functions themselves.
#define SIM_PROTOCOL_MEMBERS(X)                                                                 \
    X(GetRNG) X(GetMemoryAttributes) X(SetMemoryAttributes) X(ClearMemoryAttributes)             \
    X(Tcg2GetEventLog) X(Tcg2HashLogExtendEvent) X(CcGetEventLog) X(CcHashLogExtendEvent)        \
    X(CcMapPcrToMrIndex) X(ConvertTextToDevicePath) X(OpenVolume) X(FileOpen) X(FileClose)       \
    X(FileRead) X(FileGetInfo) X(LoadFile) X(GopQueryMode) X(GopSetMode) X(PciGetLocation)       \
    X(PciRead) X(PciWrite) X(SmbiosGetNext)

// enter() recognises a runtime service by the enumerator range from GetTime to QueryVariableInfo,
// the first and last names here. A runtime call whose enumerator lies outside that range would be
// refused after ExitBootServices.
#define SIM_RUNTIME_SERVICES(X)                                                                 \
    X(GetTime) X(SetTime) X(GetWakeupTime) X(SetWakeupTime) X(SetVirtualAddressMap)              \
    X(ConvertPointer) X(GetVariable) X(GetNextVariableName) X(SetVariable)                       \
    X(GetNextHighMonotonicCount) X(ResetSystem) X(UpdateCapsule) X(QueryCapsuleCapabilities)     \
    X(QueryVariableInfo)

// Flattens an argument to 64 bits for the log, so pointers, enums and integers fit the same
// record.
template <typename T>
uint64_t arg(T v) {
    // The branch has to be constexpr: static_cast from a pointer to an integer does not compile,
    // so the unused branch must be discarded for each type.
    if constexpr (std::is_pointer_v<T>) return reinterpret_cast<uintptr_t>(v);
    else return static_cast<uint64_t>(v);
}

// Puts a logging stub into a slot. The signature is deduced from the slot itself, so one template
// serves every service whatever its parameters, and the Call is a template argument because the
// stub has no other place to carry it.
template <Call C, typename R, typename... A>
void set_unsupported(R (*&slot)(A...)) {
    // The lambda captures nothing; only then does it convert to the plain function pointer that
    // the slot needs.
    slot = [](A...) -> R {
        Firmware& fw = Firmware::current();
        EFI_STATUS injected;
        if (fw.enter(C, {}, &injected)) fw.leave(injected);
        else fw.leave(EFI_UNSUPPORTED);
        // Services that return void, such as CopyMem, must not reach a return with a value, so the
        // statement is compiled out for them.
        if constexpr (!std::is_void_v<R>) return static_cast<R>(EFI_UNSUPPORTED);
    };
}

// Opens a service entry: it declares fw and injected in the caller's scope and returns at once
// when the call is to fail, so the service has no effect then. It belongs first in a function
// returning EFI_STATUS, and each later return must go through fw.leave() or the record keeps its
// initial success. The arguments are logged as they were before the service wrote to them.
#define ENTER(call, a0, a1, a2, a3)                                                  \
    Firmware& fw = Firmware::current();                                              \
    EFI_STATUS injected;                                                             \
    if (fw.enter(Call::call, {arg(a0), arg(a1), arg(a2), arg(a3)}, &injected)) \
        return fw.leave(injected)

bool is_conventional(EFI_MEMORY_TYPE t) { return t == EfiConventionalMemory; }
// For convert() when pages are freed: ownership has been proved by then, and the pages may have
// any type the program allocated them with.
bool is_any(EFI_MEMORY_TYPE) { return true; }

using u128 = unsigned __int128;
// Computed in 128 bits because a region may reach the top of the address space: one page at
// 0xfffffffffffff000 ends at 2^64, which would wrap to 0 in 64 bits.
u128 region_end(const Region& r) { return static_cast<u128>(r.start) + static_cast<u128>(r.pages) * 4096; }

// Whether the block [start, start + bytes) holds the address; a block of no
// bytes holds its start.
bool block_holds(uint64_t start, uint64_t bytes, const void* address) {
    const uint64_t at = reinterpret_cast<uintptr_t>(address);
    // The subtraction is only reached when at is not below start, and comparing the distance
    // avoids forming start + bytes, which could overflow.
    return at >= start && at - start < std::max<uint64_t>(bytes, 1);
}

bool listed(const std::vector<EFI_GUID>& guids, const EFI_GUID& guid) {
    return std::any_of(guids.begin(), guids.end(),
                       [&](const EFI_GUID& g) { return guid_equal(g, guid); });
}

// Whether a pool may be allocated with this type. Conventional memory means free memory, so it
// cannot be the type of an allocation.
bool valid_pool_type(EFI_MEMORY_TYPE t) {
    if (t >= 0x70000000u) return true;  // OEM and OS-loader ranges
    return t < EfiMaxMemoryType && t != EfiConventionalMemory && t != EfiPersistentMemory &&
           t != EfiUnacceptedMemoryType;
}

// Appends one code point as one to four bytes of UTF-8. U+20AC takes the three-byte branch: 0xe0 |
// 2, 0x80 | 0x02 and 0x80 | 0x2c give e2 82 ac. Surrogates are not checked for here;
// console_text() replaces unpaired ones before calling.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// ---- Service entries ---------------------------------------------------------

EFI_STATUS bs_AllocatePages(EFI_ALLOCATE_TYPE t, EFI_MEMORY_TYPE m, UINTN n, EFI_PHYSICAL_ADDRESS* a) {
    // The logged address is the one requested, which matters for AllocateAddress and
    // AllocateMaxAddress; the address granted is not in the record.
    ENTER(AllocatePages, t, m, n, a ? *a : 0);
    return fw.leave(fw.allocate_pages(t, m, n, a));
}
EFI_STATUS bs_FreePages(EFI_PHYSICAL_ADDRESS a, UINTN n) {
    ENTER(FreePages, a, n, 0, 0);
    return fw.leave(fw.free_pages(a, n));
}
EFI_STATUS bs_GetMemoryMap(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key, UINTN* dsize,
                           UINT32* ver) {
    // Logs the buffer size the caller offered, before get_memory_map() overwrites it with the size
    // used or needed.
    ENTER(GetMemoryMap, size ? *size : 0, map, 0, 0);
    return fw.leave(fw.get_memory_map(size, map, key, dsize, ver));
}
EFI_STATUS bs_AllocatePool(EFI_MEMORY_TYPE t, UINTN size, VOID** buffer) {
    ENTER(AllocatePool, t, size, 0, 0);
    return fw.leave(fw.allocate_pool(t, size, buffer));
}
EFI_STATUS bs_FreePool(VOID* buffer) {
    ENTER(FreePool, buffer, 0, 0, 0);
    return fw.leave(fw.free_pool(buffer));
}
EFI_STATUS bs_CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, VOID* ctx, EFI_EVENT* ev) {
    // Only the event type goes further. The notify function is logged as present or absent and
    // then dropped with its level and context, so no notification ever runs.
    ENTER(CreateEvent, type, tpl, fn != nullptr, ctx);
    return fw.leave(fw.create_event(type, ev));
}
EFI_STATUS bs_SetTimer(EFI_EVENT ev, EFI_TIMER_DELAY type, UINT64 time) {
    ENTER(SetTimer, ev, type, time, 0);
    return fw.leave(fw.set_timer(ev, type, time));
}
EFI_STATUS bs_WaitForEvent(UINTN n, EFI_EVENT* evs, UINTN* index) {
    // Logs the first two events of the array, and reads each only when the count says it is there.
    ENTER(WaitForEvent, n, evs && n > 0 ? evs[0] : nullptr, evs && n > 1 ? evs[1] : nullptr, 0);
    return fw.leave(fw.wait_for_event(n, evs, index));
}
EFI_STATUS bs_CloseEvent(EFI_EVENT ev) {
    ENTER(CloseEvent, ev, 0, 0, 0);
    return fw.leave(fw.close_event(ev));
}
EFI_STATUS bs_HandleProtocol(EFI_HANDLE h, const EFI_GUID* g, VOID** iface) {
    // A GUID is logged by its first 32-bit field alone, since a record has room for four numbers;
    // a null GUID shows as 0.
    ENTER(HandleProtocol, h, g ? g->Data1 : 0, 0, 0);
    return fw.leave(fw.handle_protocol(h, g, iface));
}
EFI_STATUS bs_OpenProtocol(EFI_HANDLE h, const EFI_GUID* g, VOID** iface, EFI_HANDLE agent,
                           EFI_HANDLE controller, UINT32 attributes) {
    ENTER(OpenProtocol, h, g ? g->Data1 : 0, agent, attributes);
    (void)controller;
    // Answers exactly as HandleProtocol does. Agent, controller and attributes have no effect and
    // no opens are tracked, so an exclusive open never conflicts with another.
    return fw.leave(fw.handle_protocol(h, g, iface));
}
EFI_STATUS bs_LocateProtocol(const EFI_GUID* g, VOID*, VOID** iface) {
    ENTER(LocateProtocol, g ? g->Data1 : 0, 0, 0, 0);
    return fw.leave(fw.locate_protocol(g, iface));
}
EFI_STATUS bs_LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE t, const EFI_GUID* g, VOID*, UINTN* n,
                                 EFI_HANDLE** buffer) {
    ENTER(LocateHandleBuffer, t, g ? g->Data1 : 0, 0, 0);
    return fw.leave(fw.locate_handle_buffer(t, g, n, buffer));
}
EFI_STATUS bs_InstallConfigurationTable(const EFI_GUID* g, VOID* table) {
    ENTER(InstallConfigurationTable, g ? g->Data1 : 0, table, 0, 0);
    const EFI_STATUS status = fw.install_configuration_table(g, table);
    // Marks the table as the program's own, which held() then reports until it is removed.
    // Installing a null table clears the mark. Dereferencing g is fine here because a null GUID
    // has already made the install fail.
    if (!efi_is_error(status)) fw.note_program_table(*g, table);
    return fw.leave(status);
}
EFI_STATUS bs_ExitBootServices(EFI_HANDLE image, UINTN key) {
    ENTER(ExitBootServices, image, key, 0, 0);
    return fw.leave(fw.exit_boot_services(image, key));
}
EFI_STATUS bs_Stall(UINTN usecs) {
    ENTER(Stall, usecs, 0, 0, 0);
    fw.stall(usecs);
    return fw.leave(EFI_SUCCESS);
}
// Neither can fail; after ExitBootServices they are refused like the rest.
void bs_CopyMem(VOID* d, const VOID* s, UINTN n) {
    Firmware& fw = Firmware::current();
    EFI_STATUS injected;
    // enter() is true both for an injected failure and for a call after exit, but only the second
    // may stop the copy: the function returns void, so a test's injected failure could not be seen
    // by the caller.
    const bool refused = fw.enter(Call::CopyMem, {arg(d), arg(s), n, 0}, &injected) &&
                         fw.boot_services_exited();
    // memmove, since UEFI allows the two buffers of CopyMem to overlap.
    if (!refused) std::memmove(d, s, n);
    fw.leave(EFI_SUCCESS);
}
void bs_SetMem(VOID* b, UINTN n, UINT8 v) {
    Firmware& fw = Firmware::current();
    EFI_STATUS injected;
    const bool refused = fw.enter(Call::SetMem, {arg(b), n, v, 0}, &injected) &&
                         fw.boot_services_exited();
    if (!refused) std::memset(b, v, n);
    fw.leave(EFI_SUCCESS);
}
EFI_STATUS rt_GetVariable(const CHAR16* name, const EFI_GUID* g, UINT32* attributes, UINTN* size,
                          VOID* data) {
    ENTER(GetVariable, name, g ? g->Data1 : 0, size ? *size : 0, 0);
    return fw.leave(fw.get_variable(name, g, attributes, size, data));
}
EFI_STATUS rt_SetVariable(const CHAR16* name, const EFI_GUID* g, UINT32 attributes, UINTN size,
                          const VOID* data) {
    ENTER(SetVariable, name, g ? g->Data1 : 0, attributes, size);
    return fw.leave(fw.set_variable_service(name, g, attributes, size, data));
}
// Records the map even when the test has the call fail: the failure is the
// status the test chose for the map it was given.
EFI_STATUS rt_SetVirtualAddressMap(UINTN size, UINTN dsize, UINT32 version,
                                   EFI_MEMORY_DESCRIPTOR* map) {
    // Spelled out without ENTER, which would return before the map could be recorded.
    Firmware& fw = Firmware::current();
    EFI_STATUS injected;
    const bool fails =
        fw.enter(Call::SetVirtualAddressMap, {size, dsize, version, arg(map)}, &injected);
    const EFI_STATUS status = fw.set_virtual_address_map(size, dsize, version, map);
    // The chosen status wins over the real one, though the real call has already run and stored
    // the map.
    return fw.leave(fails ? injected : status);
}
EFI_STATUS con_OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16* text) {
    ENTER(OutputString, text, 0, 0, 0);
    return fw.leave(fw.output_string(text));
}
EFI_STATUS con_ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY* key) {
    ENTER(ReadKeyStroke, key, 0, 0, 0);
    return fw.leave(fw.read_key(key));
}

}  // namespace

// The object's own address is the EFI_EVENT the program sees, so it must stay in place for as long
// as the event exists.
struct Firmware::Event {
    uint32_t type;
    // True from SetTimer until the timer expires in a wait or is cancelled.
    bool armed = false;
    // The time given to SetTimer, kept as passed; there is no clock that it is compared with.
    uint64_t trigger = 0;
};

// The names come from the same lists as the slots. There is no default case, so a compiler that
// checks switches can point out a Call that none of the lists has.
const char* call_name(Call c) {
    switch (c) {
#define X(name) \
    case Call::name: return #name;
        SIM_BOOT_SERVICES(X)
        SIM_RUNTIME_SERVICES(X)
        SIM_PROTOCOL_MEMBERS(X)
#undef X
    case Call::OutputString: return "OutputString";
    case Call::ReadKeyStroke: return "ReadKeyStroke";
    case Call::Count: break;
    }
    return "?";
}

// Lower-case text form of a GUID, used in messages and also as part of the key under which
// variables are stored, so changing the format changes both.
std::string guid_text(const EFI_GUID& g) {
    // The text is 32 hex digits and 4 dashes, 36 characters plus the terminator.
    char b[40];
    std::snprintf(b, sizeof b, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return b;
}

bool guid_equal(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, 16) == 0; }

// Errors are shown without their high bit, so EFI_INVALID_PARAMETER reads "EFI error 2". Success
// and warnings are shown in hex, success as "0x0".
std::string status_name(EFI_STATUS s) {
    char b[32];
    if (efi_is_error(s)) std::snprintf(b, sizeof b, "EFI error %llu", (unsigned long long)(s & ~EFI_ERROR_BIT));
    else std::snprintf(b, sizeof b, "0x%llx", (unsigned long long)s);
    return b;
}

// Builds a machine that is ready to hand st to the program. With backed_bytes at 0 no host memory
// is mapped and no region is added here, so page allocations fail until a test adds regions of its
// own.
Firmware::Firmware(uint64_t backed_bytes) {
    assert(!g_current && "one simulated firmware at a time");
    g_current = this;
    reset_boot_globals();

    if (backed_bytes) {
        // 2 MiB. Mapping that much extra leaves room to round the base up: a mapping at
        // 0x7f0000123000 gives the base 0x7f0000200000, and backed_bytes from there still fit.
        const uint64_t align = 2ull << 20;
        backed_map_bytes_ = backed_bytes + align;
        // MAP_NORESERVE with untouched anonymous pages lets a test ask for a large memory without
        // the host having to provide it all.
        backed_map_ = mmap(nullptr, backed_map_bytes_, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        assert(backed_map_ != MAP_FAILED);
        backed_base_ = (reinterpret_cast<uint64_t>(backed_map_) + align - 1) & ~(align - 1);
        backed_bytes_ = backed_bytes;
        // The physical addresses of this region are host addresses, so the program can read and
        // write what it allocates from it directly.
        add_region(EfiConventionalMemory, backed_base_, backed_bytes / 4096);
    }

// Every slot gets a refusing stub first, so a service that is not simulated is logged and answers
// EFI_UNSUPPORTED, where a null slot would crash the test.
#define X(name) set_unsupported<Call::name>(bs.name);
    SIM_BOOT_SERVICES(X)
#undef X
#define X(name) set_unsupported<Call::name>(rt.name);
    SIM_RUNTIME_SERVICES(X)
#undef X
    set_unsupported<Call::OutputString>(con_out.OutputString);
    set_unsupported<Call::ReadKeyStroke>(con_in.ReadKeyStroke);
    // Has to follow the stubs; the other way round they would replace the working entries.
    install_core();

    st.Hdr.Signature = 0x5453595320494249ull;  // "IBI SYST"
    st.ConOut = &con_out;
    st.ConIn = &con_in;
    st.BootServices = &bs;
    st.RuntimeServices = &rt;
    publish_tables();

    // Kept outside events_, so it never counts as held by the program, and closing or arming it is
    // answered as a bad event.
    key_event_storage_ = std::make_unique<Event>(Event{EVT_NOTIFY_WAIT});
    key_event_ = key_event_storage_.get();
    con_in.WaitForKey = key_event_;

    image_handle_ = new_handle();
    loaded_image.Revision = 0x1000;
    loaded_image.SystemTable = &st;
    loaded_image.ImageCodeType = EfiLoaderCode;
    loaded_image.ImageDataType = EfiLoaderData;
    // The entry points at the member itself, so load options set later are seen by a program that
    // has already fetched the protocol.
    install_protocol(image_handle_, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image);
}

Firmware::~Firmware() {
    // Frees the blocks the program left behind. Their ledger goes with the object, so a test has
    // to check held() before this.
    for (auto& [p, block] : pools_) std::free(p);
    if (backed_map_) munmap(backed_map_, backed_map_bytes_);
    reset_boot_globals();
    // From here on another Firmware may be constructed.
    g_current = nullptr;
}

Firmware& Firmware::current() {
    assert(g_current && "no simulated firmware");
    return *g_current;
}

// Gives working entries to the services simulated here; any slot not assigned keeps the stub that
// the constructor put there.
void Firmware::install_core() {
    bs.AllocatePages = bs_AllocatePages;
    bs.FreePages = bs_FreePages;
    bs.GetMemoryMap = bs_GetMemoryMap;
    bs.AllocatePool = bs_AllocatePool;
    bs.FreePool = bs_FreePool;
    bs.CreateEvent = bs_CreateEvent;
    bs.SetTimer = bs_SetTimer;
    bs.WaitForEvent = bs_WaitForEvent;
    bs.CloseEvent = bs_CloseEvent;
    bs.HandleProtocol = bs_HandleProtocol;
    bs.OpenProtocol = bs_OpenProtocol;
    bs.LocateProtocol = bs_LocateProtocol;
    bs.LocateHandleBuffer = bs_LocateHandleBuffer;
    bs.InstallConfigurationTable = bs_InstallConfigurationTable;
    bs.ExitBootServices = bs_ExitBootServices;
    bs.Stall = bs_Stall;
    bs.CopyMem = bs_CopyMem;
    bs.SetMem = bs_SetMem;
    rt.GetVariable = rt_GetVariable;
    rt.SetVariable = rt_SetVariable;
    rt.SetVirtualAddressMap = rt_SetVirtualAddressMap;
    con_out.OutputString = con_OutputString;
    con_in.ReadKeyStroke = con_ReadKeyStroke;
}

// Takes a service away again, so a test can run the program on firmware that lacks it. The refused
// calls are still logged and counted.
void Firmware::unsupported(Call c) {
    switch (c) {
#define X(name) \
    case Call::name: set_unsupported<Call::name>(bs.name); break;
        SIM_BOOT_SERVICES(X)
#undef X
#define X(name) \
    case Call::name: set_unsupported<Call::name>(rt.name); break;
        SIM_RUNTIME_SERVICES(X)
#undef X
    case Call::OutputString: set_unsupported<Call::OutputString>(con_out.OutputString); break;
    case Call::ReadKeyStroke: set_unsupported<Call::ReadKeyStroke>(con_in.ReadKeyStroke); break;
// Listed so that the switch names these calls too; asking for one changes nothing.
#define X(name) case Call::name:
        SIM_PROTOCOL_MEMBERS(X)  // not entries of the firmware's tables
#undef X
    case Call::Count: break;
    }
}

// ---- Call log and failure injection ---------------------------------------------

bool Firmware::enter(Call c, std::array<uint64_t, 4> args, EFI_STATUS* injected) {
    // Counts from 1 and before the rules are looked at, so a rule with first = 1 hits the very
    // first call. Calls that fail or are refused count as well.
    const int n = ++counts_[static_cast<int>(c)];
    // The success stored here is provisional and is replaced in leave().
    calls_.push_back({c, args, EFI_SUCCESS});
    // An index, because growing calls_ may move the records. There is just one open record, so no
    // logged service may be called between enter() and leave(): the outer leave() would then write
    // to the inner record. Firmware members therefore call each other directly and not through the
    // tables.
    open_record_ = calls_.size() - 1;
    // Only the runtime services outlive boot services; protocols do not. A
    // later call is refused without effect.
    if (exited_ && !(c >= Call::GetTime && c <= Call::QueryVariableInfo)) {
        // Tested ahead of the rules, so a failure injected by the test cannot hide a call made too
        // late.
        error(std::string("boot service ") + call_name(c) + " called after ExitBootServices");
        *injected = EFI_UNSUPPORTED;
        return true;
    }
    // The first matching rule in the order of the fail() calls wins. A last of 0 leaves the rule
    // open-ended.
    for (const Rule& r : rules_) {
        if (r.call == c && n >= r.first && (r.last == 0 || n <= r.last)) {
            *injected = r.status;
            return true;
        }
    }
    return false;
}

EFI_STATUS Firmware::leave(EFI_STATUS status) {
    Record& r = calls_[open_record_];
    // Stored before the hooks run, so a hook that reads the log finds this call complete.
    r.status = status;
    const int key = static_cast<int>(r.call);
    // The number of this call among those of its kind, counted from 1, which is what the hooks
    // receive.
    const int n = counts_[key];
    auto it = hooks_.find(key);
    if (it != hooks_.end())
        for (auto& hook : it->second) hook(n);
    return status;
}

// Makes calls nth to nth + count - 1 fail: nth 3 with count 2 stores first 3 and last 4. A count
// of 0 means every call from nth on. nth is compared with the running count, so calls made before
// the rule was added are included.
void Firmware::fail(Call c, EFI_STATUS status, int nth, int count) {
    rules_.push_back({c, nth, count == 0 ? 0 : nth + count - 1, status});
}

// Hooks run at the end of each call of this kind, failed ones included, in the order they were
// added.
void Firmware::after(Call c, std::function<void(int)> hook) {
    hooks_[static_cast<int>(c)].push_back(std::move(hook));
}

int Firmware::count(Call c) const { return counts_[static_cast<int>(c)]; }

std::vector<Record> Firmware::calls_of(Call c) const {
    std::vector<Record> out;
    for (const Record& r : calls_)
        if (r.call == c) out.push_back(r);
    return out;
}

// One argument of each call to c, in call order; index runs from 0 to 3.
std::vector<uint64_t> Firmware::args_of(Call c, int index) const {
    std::vector<uint64_t> out;
    for (const Record& r : calls_)
        if (r.call == c) out.push_back(r.args[index]);
    return out;
}

// One line for each call in the order they began; Stall(100) reads "Stall(0x64, 0x0, 0x0, 0x0) =
// 0x0".
std::string Firmware::call_log() const {
    std::string s;
    char b[160];
    for (const Record& r : calls_) {
        std::snprintf(b, sizeof b, "%s(0x%llx, 0x%llx, 0x%llx, 0x%llx) = %s\n", call_name(r.call),
                      (unsigned long long)r.args[0], (unsigned long long)r.args[1],
                      (unsigned long long)r.args[2], (unsigned long long)r.args[3],
                      status_name(r.status).c_str());
        s += b;
    }
    return s;
}

// ---- Load options -----------------------------------------------------------------

void Firmware::set_load_options(const std::u16string& units, int64_t size_bytes) {
    // The string's terminator is not included, so the program gets exactly the given units unless
    // size_bytes says otherwise.
    std::vector<uint8_t> bytes(units.size() * 2);
    std::memcpy(bytes.data(), units.data(), bytes.size());
    // A size of 0 or more cuts the bytes or pads them with zeros, and may split a unit: "ab" takes
    // 4 bytes, so 3 leaves half of the 'b' and 6 adds a U+0000. A negative size keeps the length
    // as it is.
    if (size_bytes >= 0) bytes.resize(static_cast<size_t>(size_bytes), 0);
    set_load_options_bytes(bytes);
}

void Firmware::set_load_options_bytes(const std::vector<uint8_t>& bytes) {
    // The copy is owned here and LoadOptions points into it, so a pointer the program took earlier
    // does not survive the next call.
    load_options_ = bytes;
    loaded_image.LoadOptionsSize = static_cast<UINT32>(load_options_.size());
    loaded_image.LoadOptions = load_options_.empty() ? nullptr : load_options_.data();
}

// ---- Memory -------------------------------------------------------------------------

void Firmware::clear_map() {
    // Empties only the map; pages the program already holds stay in the ledger.
    regions_.clear();
    // Any change to the map makes the keys handed out earlier stale, so ExitBootServices refuses
    // them.
    map_key_++;
}

void Firmware::add_region(EFI_MEMORY_TYPE type, uint64_t start, uint64_t pages, uint64_t attribute) {
    // Regions are appended as given, neither sorted nor checked for overlap. The last field is a
    // number unique to this region that its pieces inherit, by which merge_free_pieces() knows
    // what belongs together.
    regions_.push_back({type, start, pages, attribute, 0, ++regions_added_});
    map_key_++;
}

bool Firmware::convert(uint64_t start, uint64_t pages, bool (*from)(EFI_MEMORY_TYPE),
                       EFI_MEMORY_TYPE to) {
    // Retypes a range of pages, all or nothing. The first half only checks, so a false return
    // leaves the map and its key untouched; the second half rebuilds the list with the regions
    // split at the borders.
    const u128 end = static_cast<u128>(start) + static_cast<u128>(pages) * 4096;
    // Every page of the range must lie in a region whose type qualifies.
    std::vector<std::pair<u128, u128>> covered;
    for (const Region& r : regions_) {
        const u128 lo = std::max<u128>(r.start, start), hi = std::min(region_end(r), end);
        if (lo >= hi) continue;
        // One overlapping region of the wrong type is enough to refuse the whole range.
        if (!from(r.type)) return false;
        covered.push_back({lo, hi});
    }
    // The regions can be in any order, and the sweep below finds gaps only if the parts come in
    // ascending order.
    std::sort(covered.begin(), covered.end());
    u128 at = start;
    for (auto [lo, hi] : covered) {
        // A gap: for 0x1000 to 0x4000 with parts up to 0x2000 and from 0x3000, at stands at 0x2000
        // when the part at 0x3000 arrives.
        if (lo > at) return false;
        at = std::max(at, hi);
    }
    // The parts joined up but stopped short of the end.
    if (at < end) return false;

    // Taking 2 pages at 0x4000 from a free region of 16 pages at 0 leaves pieces of 4, 2 and 10
    // pages, in address order and in the place of the old region.
    std::vector<Region> out;
    for (const Region& r : regions_) {
        const u128 r_end = region_end(r);
        const u128 lo = std::max<u128>(r.start, start), hi = std::min(r_end, end);
        if (lo >= hi) {
            out.push_back(r);
            continue;
        }
        // Each piece keeps the region's attributes and origin.
        auto piece = [&](EFI_MEMORY_TYPE type, u128 from, u128 until) {
            out.push_back({type, static_cast<uint64_t>(from),
                           static_cast<uint64_t>((until - from) / 4096), r.attribute, 0, r.origin});
        };
        // The parts before and after the range keep their old type, and are left out when the
        // range reaches that border, so no region of zero pages appears.
        if (lo > r.start) piece(r.type, r.start, lo);
        piece(to, lo, hi);
        if (hi < r_end) piece(r.type, hi, r_end);
    }
    regions_ = std::move(out);
    map_key_++;
    return true;
}

// max_last is the last address the block may touch, inclusive. Rounding max_last + 1 down to a
// page gives the limit: 0x12345 gives 0x12000, and ~0 gives 2^64, which is why this is done in 128
// bits.
bool Firmware::find_free(uint64_t pages, uint64_t max_last, uint64_t* start) const {
    // Top-down, like the firmware: the highest fitting range wins.
    const u128 limit = (static_cast<u128>(max_last) + 1) & ~static_cast<u128>(4095);
    const u128 len = static_cast<u128>(pages) * 4096;
    bool found = false;
    u128 best = 0;
    for (const Region& r : regions_) {
        if (r.type != EfiConventionalMemory) continue;
        const u128 top = std::min(region_end(r), limit);
        // The first test keeps top - len from wrapping below zero; the second rejects a block that
        // would begin before the region does.
        if (top < len || top - len < r.start) continue;
        const u128 s = top - len;
        // found is needed beside best because 0 is a possible start and cannot mean "nothing yet".
        if (!found || s > best) {
            best = s;
            found = true;
        }
    }
    if (found) *start = static_cast<uint64_t>(best);
    return found;
}

EFI_STATUS Firmware::allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                    EFI_PHYSICAL_ADDRESS* memory) {
    if (!memory || pages == 0 || type >= MaxAllocateType) return EFI_INVALID_PARAMETER;
    if (!(memory_type < EfiMaxMemoryType || memory_type >= 0x70000000u) ||
        memory_type == EfiConventionalMemory)
        return EFI_INVALID_PARAMETER;
    // 2^52 pages are the whole 64-bit address space, so a larger request can never be met.
    if (pages > (1ull << 52)) return EFI_OUT_OF_RESOURCES;
    uint64_t start;
    if (type == AllocateAddress) {
        start = *memory;
        if (start & 4095) return EFI_INVALID_PARAMETER;
        // Checking and taking are one step: if any page is missing or in use the map stays as it
        // was.
        if (!convert(start, pages, is_conventional, memory_type)) return EFI_NOT_FOUND;
    } else {
        // For AllocateMaxAddress the caller's value is the upper bound on input; for any pages the
        // whole address space is open.
        const uint64_t max_last = type == AllocateMaxAddress ? *memory : ~0ull;
        if (!find_free(pages, max_last, &start)) return EFI_OUT_OF_RESOURCES;
        convert(start, pages, is_conventional, memory_type);
    }
    // The ledger entry that free_pages() and held() go by; the region's type alone would not tell
    // the program's pages from those a test added with the same type.
    owned_[start] = {start, pages, memory_type};
    *memory = start;
    return EFI_SUCCESS;
}

EFI_STATUS Firmware::free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    // Frees any page range the program holds, which may be part of a block or span several
    // adjoining ones.
    const u128 end = static_cast<u128>(memory) + static_cast<u128>(pages) * 4096;
    if (pages == 0 || (memory & 4095)) {
        error("FreePages with a bad range");
        return EFI_INVALID_PARAMETER;
    }
    // The whole range must be pages that the program holds.
    u128 at = memory;
    // owned_ is ordered by start address, so one pass can follow the range: at moves to the end of
    // each block and a later start means a hole.
    for (auto& [s, b] : owned_) {
        const u128 b_end = static_cast<u128>(b.start) + static_cast<u128>(b.pages) * 4096;
        if (b_end <= at || b.start >= end) continue;
        if (b.start > at) break;
        at = b_end;
        if (at >= end) break;
    }
    if (at < end) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "FreePages(0x%llx, %llu) of pages not allocated",
                      (unsigned long long)memory, (unsigned long long)pages);
        error(msg);
        return EFI_NOT_FOUND;
    }
    // Blocks that are only partly freed keep their ends. Freeing 2 pages at 0x12000 from 8 pages
    // at 0x10000 leaves 2 pages at 0x10000 and 4 pages at 0x14000, each an entry of its own.
    std::map<uint64_t, PageBlock> kept;
    for (auto& [s, b] : owned_) {
        const u128 b_end = static_cast<u128>(b.start) + static_cast<u128>(b.pages) * 4096;
        if (b_end <= memory || b.start >= end) {
            kept[s] = b;
            continue;
        }
        if (b.start < memory) kept[b.start] = {b.start, (memory - b.start) / 4096, b.type};
        if (b_end > end)
            kept[static_cast<uint64_t>(end)] = {static_cast<uint64_t>(end),
                                                static_cast<uint64_t>((b_end - end) / 4096), b.type};
    }
    owned_ = std::move(kept);
    // Reports a freed table record but does not stop the free.
    check_table_records(memory, pages * 4096, "FreePages");
    convert(memory, pages, is_any, EfiConventionalMemory);
    // Without this each allocation and free would leave the map more finely split than before, and
    // the size GetMemoryMap asks for would grow.
    merge_free_pieces();
    // Only the backed memory can be written.
    const u128 lo = std::max<u128>(memory, backed_base_);
    const u128 hi = std::min<u128>(end, static_cast<u128>(backed_base_) + backed_bytes_);
    if (lo < hi)
        std::memset(reinterpret_cast<void*>(static_cast<uintptr_t>(lo)), kFreedByte,
                    static_cast<size_t>(hi - lo));
    return EFI_SUCCESS;
}

void Firmware::merge_free_pieces() {
    // Splits keep the pieces of a region together and in address order.
    std::vector<Region> out;
    for (const Region& r : regions_) {
        if (!out.empty()) {
            Region& prev = out.back();
            // The origin must match too, so two free regions that a test placed side by side stay
            // two descriptors.
            if (prev.type == EfiConventionalMemory && r.type == EfiConventionalMemory &&
                prev.origin == r.origin && prev.attribute == r.attribute &&
                region_end(prev) == r.start) {
                // The grown piece stays last in out, so the next piece is compared with the merged
                // one and a run of three collapses in one pass.
                prev.pages += r.pages;
                continue;
            }
        }
        out.push_back(r);
    }
    regions_ = std::move(out);
}

EFI_STATUS Firmware::get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                    UINTN* descriptor_size, UINT32* version) {
    if (!size) return EFI_INVALID_PARAMETER;
    // Given even when the buffer is too small, since a caller needs the descriptor size to choose
    // a larger buffer.
    if (descriptor_size) *descriptor_size = descriptor_size_;
    if (version) *version = 1;
    const uint64_t needed = regions_.size() * descriptor_size_;
    // Tested before map and key, so the usual first query with size 0 and a null map gets the
    // needed size. That size is exact, with no slack for a region split by the allocation that
    // follows.
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!map || !key) return EFI_INVALID_PARAMETER;
    uint8_t* p = reinterpret_cast<uint8_t*>(map);
    for (const Region& r : regions_) {
        // Descriptors lie descriptor_size_ apart, which may be more than the struct's size, so a
        // program that steps by sizeof goes astray. The bytes past the struct are zero.
        std::memset(p, 0, descriptor_size_);
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = r.type;
        d.PhysicalStart = r.start;
        d.VirtualStart = r.virtual_start;
        d.NumberOfPages = r.pages;
        d.Attribute = r.attribute;
        std::memcpy(p, &d, sizeof d);
        p += descriptor_size_;
    }
    *size = needed;
    *key = map_key_;
    return EFI_SUCCESS;
}

// A copy, so a caller can free the blocks while looping over it, as release_all() does.
std::vector<PageBlock> Firmware::pages() const {
    std::vector<PageBlock> out;
    for (auto& [s, b] : owned_) out.push_back(b);
    return out;
}

std::vector<PoolBlock> Firmware::pools() const {
    std::vector<PoolBlock> out;
    for (auto& [p, b] : pools_) out.push_back(b);
    return out;
}

uint64_t Firmware::pages_held() const {
    uint64_t n = 0;
    for (auto& [s, b] : owned_) n += b.pages;
    return n;
}

// Whether [start, start + bytes) holds the record of a table kept for the kernel.
bool Firmware::kept_record(uint64_t start, uint64_t bytes) const {
    for (const EFI_CONFIGURATION_TABLE& t : tables_)
        if (listed(kept_tables_, t.VendorGuid) && block_holds(start, bytes, t.VendorTable))
            return true;
    return false;
}

// Lists what the program has not given back: pages, pools, events and tables it installed. Blocks
// holding the record of a table in kept_tables_ are left out, because they are meant to outlive
// the program.
std::vector<std::string> Firmware::held() const {
    std::vector<std::string> out;
    char b[160];
    for (auto& [start, blk] : owned_) {
        if (kept_record(blk.start, blk.pages * 4096)) continue;
        std::snprintf(b, sizeof b, "pages 0x%llx + %llu pages, type %u", (unsigned long long)blk.start,
                      (unsigned long long)blk.pages, blk.type);
        out.push_back(b);
    }
    for (auto& [p, blk] : pools_) {
        if (kept_record(reinterpret_cast<uintptr_t>(p), blk.size)) continue;
        std::snprintf(b, sizeof b, "pool %p, %llu bytes, type %u", p, (unsigned long long)blk.size,
                      blk.type);
        out.push_back(b);
    }
    for (auto& [e, ev] : events_) {
        std::snprintf(b, sizeof b, "event %p", e);
        out.push_back(b);
    }
    for (const EFI_GUID& g : program_tables_) {
        // A table noted earlier may have been removed since, in which case there is nothing left
        // to report.
        if (!table(g) || listed(kept_tables_, g)) continue;
        out.push_back("configuration table " + guid_text(g) + ", installed by the program");
    }
    return out;
}

bool Firmware::ledger_empty() const { return held().empty(); }

std::string Firmware::describe_ledger() const {
    std::string s;
    for (const std::string& line : held()) s += line + "\n";
    return s.empty() ? "(nothing held)" : s;
}

// ---- Pools -----------------------------------------------------------------------------

EFI_STATUS Firmware::allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
    if (!buffer || !valid_pool_type(type)) return EFI_INVALID_PARAMETER;
    // Sizes above 1 TiB are refused here, so the outcome does not depend on how the host's malloc
    // treats them.
    if (size > (1ull << 40)) return EFI_OUT_OF_RESOURCES;
    // malloc(0) may return null, which would look like exhaustion; one byte gives a distinct
    // address for an empty block.
    void* p = std::malloc(size ? size : 1);
    if (!p) return EFI_OUT_OF_RESOURCES;
    std::memset(p, 0xa5, size);  // firmware pools are not zeroed
    pools_[p] = {p, size, type};
    *buffer = p;
    // A pool allocation may change the map on real firmware, so the key moves although regions_
    // does not. A program that allocates between GetMemoryMap and ExitBootServices has its key
    // refused.
    map_key_++;
    return EFI_SUCCESS;
}

EFI_STATUS Firmware::free_pool(void* buffer) {
    // Looked up before the memory is touched, so a wrong pointer, a null one or a second free ends
    // in a report and not in a host crash.
    auto it = pools_.find(buffer);
    if (it == pools_.end()) {
        char msg[64];
        std::snprintf(msg, sizeof msg, "FreePool(%p) of a block not allocated", buffer);
        error(msg);
        return EFI_INVALID_PARAMETER;
    }
    check_table_records(reinterpret_cast<uintptr_t>(buffer), it->second.size, "FreePool");
    // The copy must be taken before the fill below destroys the contents.
    if (keep_freed_) {
        const uint8_t* p = static_cast<const uint8_t*>(buffer);
        freed_.push_back({buffer, it->second.type, std::vector<uint8_t>(p, p + it->second.size)});
    }
    std::memset(buffer, kFreedByte, it->second.size);
    std::free(buffer);
    pools_.erase(it);
    map_key_++;
    return EFI_SUCCESS;
}

// ---- Events ---------------------------------------------------------------------------

EFI_STATUS Firmware::create_event(UINT32 type, EFI_EVENT* event) {
    if (!event) return EFI_INVALID_PARAMETER;
    auto ev = std::make_unique<Event>(Event{type});
    *event = ev.get();
    // The key is read before ownership moves: std::move is only a cast, and the pointer changes
    // hands inside the assignment.
    events_[ev.get()] = std::move(ev);
    return EFI_SUCCESS;
}

EFI_STATUS Firmware::set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 time) {
    auto it = events_.find(event);
    // The event must exist and have been created with EVT_TIMER. The key event is not in events_,
    // so it fails the first test.
    if (it == events_.end() || !(it->second->type & EVT_TIMER)) return EFI_INVALID_PARAMETER;
    // Relative and periodic timers are armed alike; the kind is not stored.
    it->second->armed = type != TimerCancel;
    it->second->trigger = time;
    return EFI_SUCCESS;
}

EFI_STATUS Firmware::wait_for_event(UINTN n, EFI_EVENT* events, UINTN* index) {
    if (n == 0 || !events || !index) return EFI_INVALID_PARAMETER;
    // A waiting key beats a timer wherever the two stand in the array. The key stays queued until
    // ReadKeyStroke takes it.
    for (UINTN i = 0; i < n; i++) {
        if (events[i] == key_event_ && !keys_.empty()) {
            *index = i;
            return EFI_SUCCESS;
        }
    }
    // Nothing else is pending, so the first armed timer expires.
    for (UINTN i = 0; i < n; i++) {
        auto it = events_.find(events[i]);
        if (it != events_.end() && it->second->armed) {
            // No time passes in a wait, so the requested delay is kept for the test to look at.
            last_timer_trigger_ = it->second->trigger;
            it->second->armed = false;
            *index = i;
            return EFI_SUCCESS;
        }
    }
    // Real firmware would block for ever here; the simulation reports it and returns so the test
    // can end.
    error("WaitForEvent on events that can never be signalled");
    return EFI_INVALID_PARAMETER;
}

EFI_STATUS Firmware::close_event(EFI_EVENT event) {
    if (events_.erase(event) == 0) {
        error("CloseEvent of an event not created");
        return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
}

EFI_STATUS Firmware::read_key(EFI_INPUT_KEY* key) {
    if (keys_.empty()) return EFI_NOT_READY;
    *key = keys_.front();
    keys_.erase(keys_.begin());
    return EFI_SUCCESS;
}

// ---- Protocols and configuration tables ------------------------------------------------

EFI_HANDLE Firmware::new_handle() {
    // The handle is the address of an int allocated for it alone, which makes it unique and keeps
    // it valid while handles_ grows.
    handles_.push_back(std::make_unique<int>(static_cast<int>(handles_.size())));
    return handles_.back().get();
}

// Stores the pointer and takes no ownership. Duplicates are not refused; lookups run from the
// front, so the earliest entry is the one found.
void Firmware::install_protocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
    protocols_.push_back({handle, guid, interface});
}

void* Firmware::protocol(EFI_HANDLE handle, const EFI_GUID& guid) const {
    for (const ProtocolEntry& p : protocols_)
        if (p.handle == handle && guid_equal(p.guid, guid)) return p.interface;
    return nullptr;
}

// An unknown handle and a handle without the protocol give the same answer, and *interface is left
// alone in both cases.
EFI_STATUS Firmware::handle_protocol(EFI_HANDLE handle, const EFI_GUID* guid, void** interface) {
    if (!guid || !interface) return EFI_INVALID_PARAMETER;
    for (const ProtocolEntry& p : protocols_) {
        if (p.handle == handle && guid_equal(p.guid, *guid)) {
            *interface = p.interface;
            return EFI_SUCCESS;
        }
    }
    return EFI_UNSUPPORTED;
}

EFI_STATUS Firmware::locate_protocol(const EFI_GUID* guid, void** interface) {
    if (!guid || !interface) return EFI_INVALID_PARAMETER;
    for (const ProtocolEntry& p : protocols_) {
        if (guid_equal(p.guid, *guid)) {
            *interface = p.interface;
            return EFI_SUCCESS;
        }
    }
    *interface = nullptr;
    return EFI_NOT_FOUND;
}

EFI_STATUS Firmware::locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid,
                                          UINTN* count, EFI_HANDLE** buffer) {
    // A GUID is required only for ByProtocol. Searches by registration are refused, as no
    // registrations are kept.
    if (!count || !buffer || (type == ByProtocol && !guid) || type == ByRegisterNotify)
        return EFI_INVALID_PARAMETER;
    std::vector<EFI_HANDLE> found;
    for (const ProtocolEntry& p : protocols_) {
        if (type == ByProtocol && !guid_equal(p.guid, *guid)) continue;
        // A handle appears once for each of its protocols, so repeats are dropped; the order is
        // that of first installation.
        if (std::find(found.begin(), found.end(), p.handle) == found.end()) found.push_back(p.handle);
    }
    if (found.empty()) return EFI_NOT_FOUND;
    void* block;
    // The caller has to free this block, and until then it shows up in held(). Calling the member
    // directly keeps it out of the log and beyond the reach of failures injected into
    // AllocatePool.
    EFI_STATUS s = allocate_pool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &block);
    if (efi_is_error(s)) return s;
    std::memcpy(block, found.data(), found.size() * sizeof(EFI_HANDLE));
    *count = found.size();
    *buffer = static_cast<EFI_HANDLE*>(block);
    return EFI_SUCCESS;
}

// Must run after every change to tables_: the vector may have moved its storage, and st would keep
// the old address and count.
void Firmware::publish_tables() {
    st.NumberOfTableEntries = tables_.size();
    st.ConfigurationTable = tables_.empty() ? nullptr : tables_.data();
}

EFI_STATUS Firmware::install_configuration_table(const EFI_GUID* guid, void* table) {
    if (!guid) return EFI_INVALID_PARAMETER;
    for (size_t i = 0; i < tables_.size(); i++) {
        if (!guid_equal(tables_[i].VendorGuid, *guid)) continue;
        // A null table removes the entry, anything else replaces the pointer in place, so a GUID
        // never has two entries.
        if (table) tables_[i].VendorTable = table;
        else tables_.erase(tables_.begin() + static_cast<long>(i));
        publish_tables();
        map_key_++;
        return EFI_SUCCESS;
    }
    if (!table) return EFI_NOT_FOUND;
    tables_.push_back({*guid, table});
    publish_tables();
    map_key_++;
    return EFI_SUCCESS;
}

void* Firmware::table(const EFI_GUID& guid) const {
    for (const EFI_CONFIGURATION_TABLE& t : tables_)
        if (guid_equal(t.VendorGuid, guid)) return t.VendorTable;
    return nullptr;
}

void Firmware::set_table(const EFI_GUID& guid, void* table) {
    install_configuration_table(&guid, table);
    note_program_table(guid, nullptr);  // the firmware's own from now on
}

// Uninstalls a table, frees its pool block and returns a copy of the contents. A GUID with no
// table gives an empty result without a report; a table that is not a pool block is reported and
// stays installed.
Firmware::FreedPool Firmware::release_table(const EFI_GUID& guid) {
    void* t = table(guid);
    auto it = pools_.find(t);
    if (!t || it == pools_.end()) {
        if (t) error("table " + guid_text(guid) + " is not a pool block");
        return {nullptr, EfiReservedMemoryType, {}};
    }
    const uint8_t* p = static_cast<const uint8_t*>(t);
    FreedPool kept{t, it->second.type, std::vector<uint8_t>(p, p + it->second.size)};
    // Before the free, because free_pool() would otherwise report the record of an installed
    // table.
    install_configuration_table(&guid, nullptr);
    free_pool(t);
    return kept;
}

void Firmware::release_all(std::initializer_list<EFI_GUID> tables) {
    // The tables go first so their records can be freed without a report. What is left in the
    // ledgers follows, and a table not named here is reported if its record lies in one of those
    // blocks.
    for (const EFI_GUID& g : tables) release_table(g);
    for (const PageBlock& b : pages()) free_pages(b.start, b.pages);
    for (const PoolBlock& b : pools()) free_pool(b.address);
}

void Firmware::note_program_table(const EFI_GUID& guid, void* table) {
    auto same = [&](const EFI_GUID& g) { return guid_equal(g, guid); };
    // Any earlier note is dropped first, so a GUID is listed once at most however often its table
    // is replaced.
    program_tables_.erase(std::remove_if(program_tables_.begin(), program_tables_.end(), same),
                          program_tables_.end());
    if (table) program_tables_.push_back(guid);
}

// The firmware would go on handing the freed record to whoever asks for it.
void Firmware::check_table_records(uint64_t start, uint64_t bytes, const char* what) {
    for (const EFI_CONFIGURATION_TABLE& t : tables_) {
        if (!block_holds(start, bytes, t.VendorTable)) continue;
        char msg[160];
        std::snprintf(msg, sizeof msg, "%s(0x%llx) of the record of the installed table %s", what,
                      (unsigned long long)start, guid_text(t.VendorGuid).c_str());
        error(msg);
    }
}

// ---- Exit, variables, console ---------------------------------------------------------

EFI_STATUS Firmware::exit_boot_services(EFI_HANDLE, UINTN key) {
    // The key has to be the current one. On a mismatch nothing changes, so the program can fetch
    // the map again and retry.
    if (key != map_key_) return EFI_INVALID_PARAMETER;
    exited_ = true;
    return EFI_SUCCESS;
}

EFI_STATUS Firmware::set_virtual_address_map(UINTN size, UINTN descriptor_size, UINT32 version,
                                             const EFI_MEMORY_DESCRIPTOR* map) {
    // Called once, and only at runtime.
    if (!exited_ || !virtual_maps_.empty()) {
        error("SetVirtualAddressMap before ExitBootServices or a second time");
        return EFI_UNSUPPORTED;
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(map);
    // The raw bytes are copied, since the program may reuse its buffer afterwards.
    virtual_maps_.push_back({size, descriptor_size, version,
                             p ? std::vector<uint8_t>(p, p + size) : std::vector<uint8_t>{}});
    return EFI_SUCCESS;
}

void Firmware::set_variable(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                            std::vector<uint8_t> data) {
    // The test's way in: it replaces any earlier value without a log entry, and unlike the service
    // it can store empty data. The GUID is keyed by its text, which has the ordering that a map
    // needs.
    variables_[{name, guid_text(guid)}] = {attributes, std::move(data)};
}

// The pointer stays good while the variable exists, because a map does not move its entries.
const Firmware::Variable* Firmware::variable(const std::u16string& name, const EFI_GUID& guid) const {
    auto it = variables_.find({name, guid_text(guid)});
    return it == variables_.end() ? nullptr : &it->second;
}

EFI_STATUS Firmware::get_variable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                                  UINTN* size, void* data) {
    if (!name || !guid || !size) return EFI_INVALID_PARAMETER;
    auto it = variables_.find({std::u16string(name), guid_text(*guid)});
    if (it == variables_.end()) return EFI_NOT_FOUND;
    const Variable& v = it->second;
    // Checked before data, so a query with size 0 and a null buffer learns the size. The
    // attributes are not written in that case.
    if (*size < v.data.size()) {
        *size = v.data.size();
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!data) return EFI_INVALID_PARAMETER;
    std::copy(v.data.begin(), v.data.end(), static_cast<uint8_t*>(data));
    *size = v.data.size();
    if (attributes) *attributes = v.attributes;
    return EFI_SUCCESS;
}

EFI_STATUS Firmware::set_variable_service(const CHAR16* name, const EFI_GUID* guid,
                                          UINT32 attributes, UINTN size, const void* data) {
    if (!name || !guid || (size && !data)) return EFI_INVALID_PARAMETER;
    auto key = std::make_pair(std::u16string(name), guid_text(*guid));
    // As in UEFI, a size or attributes of 0 delete the variable, and deleting one that is absent
    // is an error.
    if (size == 0 || attributes == 0) return variables_.erase(key) ? EFI_SUCCESS : EFI_NOT_FOUND;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    variables_[key] = {attributes, std::vector<uint8_t>(p, p + size)};
    return EFI_SUCCESS;
}

EFI_STATUS Firmware::output_string(const CHAR16* text) {
    output_.emplace_back(text);
    return EFI_SUCCESS;
}

std::u16string Firmware::console_units() const {
    std::u16string all;
    // Joined before decoding, so a surrogate pair split between two OutputString calls still
    // becomes one character in console_text().
    for (const std::u16string& s : output_) all += s;
    return all;
}

std::string Firmware::console_text() const {
    const std::u16string u = console_units();
    std::string out;
    for (size_t i = 0; i < u.size(); i++) {
        uint32_t c = u[i];
        // A high half followed by a low half is one code point: d83d de00 gives 0x10000 + 0xf400 +
        // 0x200 = U+1F600. The length test guards a high half at the very end.
        if (c >= 0xd800 && c <= 0xdbff && i + 1 < u.size() && u[i + 1] >= 0xdc00 && u[i + 1] <= 0xdfff) {
            c = 0x10000 + ((c - 0xd800) << 10) + (u[i + 1] - 0xdc00);
            // Steps over the low half, which would otherwise be read again as an unpaired one.
            i++;
        } else if (c >= 0xd800 && c <= 0xdfff) {
            // An unpaired half has no valid UTF-8 form, so the replacement character stands for
            // it.
            c = 0xfffd;
        }
        append_utf8(out, c);
    }
    return out;
}

std::string Firmware::console_lines() const {
    std::string out = console_text();
    // Drops carriage returns, so the program's "\r\n" can be compared with plain "\n" in a test.
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
    return out;
}

}  // namespace sim

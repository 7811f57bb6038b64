// Fuzzes the tokenizer and stub_apply_options on arbitrary text: every token
// stays inside its buffer and the cursor moves on, the parser leaves the text
// as it was and its pool freed, and the flags only take their possible values.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/console.h"
#include "firmware/system_table.h"
#include "inputs/options.h"
#include "tests/sim/firmware.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_options: %s\n", what);
        std::abort();
    }
}

void check_tokens(const std::string& text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    char* const begin = buf.data();
    char* const last = begin + buf.size() - 1;  // the NUL
    char* cursor = stub_skip_blanks(begin);
    while (*cursor) {
        char* name = nullptr;
        char* value = nullptr;
        char* next = stub_next_token(cursor, &name, &value);
        check(next > cursor && next <= last, "cursor did not move on inside the text");
        check(!stub_is_blank(*next), "cursor left on white space");
        check(name >= cursor && name <= next, "name outside its token");
        check(name + strlen(name) <= last, "name runs past the text");
        if (value) {
            check(value > name && value <= next, "value outside its token");
            check(value + strlen(value) <= last, "value runs past the text");
        }
        cursor = next;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    check_tokens(text);

    sim::Firmware fw(0);
    stub_system_table_ref = fw.system_table();
    const std::string before = text;
    check(stub_apply_options(text.c_str()) == EFI_SUCCESS, "parse failed");
    check(text == before, "the text was changed");
    check(fw.ledger_empty(), "the working copy was not freed");
    check(fw.errors().empty(), "firmware misuse");
    check(fw.console_text().empty(), "the parser printed");
    check(stub_log_threshold == 5 || stub_log_threshold == 3 || stub_log_threshold == 10,
          "impossible log threshold");
    for (uint8_t flag : {opt_nokaslr, opt_noinitrd, opt_novamap, opt_nosoftreserve,
                         opt_disable_early_pci_dma})
        check(flag <= 1, "flag outside 0 and 1");
    check(stub_video_request.kind <= VIDEO_REQUEST_LIST, "impossible video request");
    return 0;
}

// Fuzzes the tokenizer and stub_apply_options against a reference model of
// the option grammar: each token's name, value and next cursor, and every
// flag, the log threshold and the video request after the whole text. The
// parser must also leave the text as it was, free its pool and print nothing.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/console.h"
#include "firmware/system_table.h"
#include "inputs/options.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/video_model.h"
#include "tests/sim/firmware.h"

namespace {

void check(bool ok, const char* what, const std::string& text) {
    if (!ok) {
        std::fprintf(stderr, "on \"%s\"\n", text.c_str());
        fuzz::fail(what);
    }
}

// ---- The model ------------------------------------------------------------------

// TAB, line feed, vertical tab, form feed, carriage return, space, and the
// Latin-1 no-break space.
bool white(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return (u >= 0x09 && u <= 0x0d) || u == 0x20 || u == 0xa0;
}

size_t skip_white(const std::string& b, size_t at) {
    while (white(b[at])) at++;
    return at;
}

std::string text_at(const std::string& b, size_t at) { return std::string(b.c_str() + at); }

struct Token {
    std::string name;
    bool has_value = false;
    std::string value;
    size_t next = 0;  // offset of the next cursor
};

// One token from the cursor, split in place in b, which ends with a NUL.
Token split_token(std::string& b, size_t cursor) {
    size_t t = cursor;
    const bool began_quoted = b[t] == '"';
    if (began_quoted) t++;
    Token tok;
    if (b[t] == 0) {
        tok.next = t;
        return tok;
    }
    // The end: the first character after position 0 that is NUL, or white
    // space outside quotes; every quotation mark toggles.
    bool quoted = began_quoted;
    size_t length = 0;
    for (;; length++) {
        const char c = b[t + length];
        if (length > 0 && (c == 0 || (!quoted && white(c)))) break;
        if (c == '"') quoted = !quoted;
    }
    const size_t last = t + length - 1;
    const bool at_white = b[t + length] != 0;

    size_t value = 0;
    for (size_t i = 1; i < length; i++) {
        if (b[t + i] != '=') continue;
        b[t + i] = 0;
        value = t + i + 1;
        if (b[value] == '"') {
            value++;
            if (b[last] == '"') b[last] = 0;
        }
        tok.has_value = true;
        break;
    }
    if (began_quoted && b[last] == '"') b[last] = 0;
    tok.next = t + length;
    if (at_white) b[tok.next++] = 0;
    tok.next = skip_white(b, tok.next);
    tok.name = text_at(b, t);
    if (tok.has_value) tok.value = text_at(b, value);
    return tok;
}

// Whether one element of the comma-separated list is exactly the word.
bool list_has(const std::string& list, const std::string& word) {
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        if (list.substr(start, comma == std::string::npos ? std::string::npos : comma - start) == word)
            return true;
        if (comma == std::string::npos) return false;
        start = comma + 1;
    }
}

struct Flags {
    uint8_t nokaslr = 0, noinitrd = 0, novamap = 0, nosoftreserve = 0, pci_dma = 0;
    int32_t threshold = 5;
    VideoRequest video{};
    bool operator==(const Flags& o) const {
        return nokaslr == o.nokaslr && noinitrd == o.noinitrd && novamap == o.novamap &&
               nosoftreserve == o.nosoftreserve && pci_dma == o.pci_dma &&
               threshold == o.threshold && video_model::same_request(video, o.video);
    }
};

Flags apply_model(const std::string& text) {
    Flags f;
    std::string b = text.substr(0, 2047);
    b.push_back(0);
    size_t cursor = skip_white(b, 0);
    while (b[cursor] != 0) {
        const Token t = split_token(b, cursor);
        cursor = t.next;
        if (t.name == "--" && !t.has_value) break;
        if (t.name == "nokaslr") {
            f.nokaslr = 1;
        } else if (t.name == "quiet") {
            f.threshold = 3;
        } else if (t.name == "noinitrd") {
            f.noinitrd = 1;
        } else if (t.name == "efi" && t.has_value) {
            if (list_has(t.value, "novamap")) f.novamap = 1;
            f.nosoftreserve = list_has(t.value, "nosoftreserve");
            if (list_has(t.value, "disable_early_pci_dma")) f.pci_dma = 1;
            if (list_has(t.value, "no_disable_early_pci_dma")) f.pci_dma = 0;
            if (list_has(t.value, "debug")) f.threshold = 10;
        } else if (t.name == "video" && t.has_value && t.value.compare(0, 6, "efifb:") == 0) {
            f.video = video_model::model(t.value.substr(6), f.video);
        }
        // "mem_encrypt" and everything else change nothing.
    }
    return f;
}

Flags current_flags() {
    Flags f;
    f.nokaslr = opt_nokaslr;
    f.noinitrd = opt_noinitrd;
    f.novamap = opt_novamap;
    f.nosoftreserve = opt_nosoftreserve;
    f.pci_dma = opt_disable_early_pci_dma;
    f.threshold = stub_log_threshold;
    f.video = stub_video_request;
    return f;
}

// ---- Against the program ------------------------------------------------------------

void compare_tokens(const std::string& text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    std::string b = text;
    b.push_back(0);
    char* const begin = buf.data();
    char* cursor = stub_skip_blanks(begin);
    size_t model_cursor = skip_white(b, 0);
    check(static_cast<size_t>(cursor - begin) == model_cursor, "leading blanks", text);
    while (*cursor) {
        char* name = nullptr;
        char* value = nullptr;
        char* next = stub_next_token(cursor, &name, &value);
        const Token t = split_token(b, model_cursor);
        check(name && t.name == name, "name differs from the model", text);
        check((value != nullptr) == t.has_value, "value present or not, unlike the model", text);
        check(!value || t.value == value, "value differs from the model", text);
        check(static_cast<size_t>(next - begin) == t.next, "next cursor differs from the model",
              text);
        cursor = next;
        model_cursor = t.next;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data),
                           strnlen(reinterpret_cast<const char*>(data), size));
    compare_tokens(text);

    sim::Firmware fw(0);
    stub_system_table_ref = fw.system_table();
    const std::string before = text;
    check(stub_apply_options(text.c_str()) == EFI_SUCCESS, "parse failed", text);
    check(text == before, "the text was changed", text);
    check(fw.ledger_empty(), "the working copy was not freed", text);
    check(fw.errors().empty(), "firmware misuse", text);
    check(fw.console_text().empty(), "the parser printed", text);
    check(current_flags() == apply_model(text), "flags differ from the model", text);
    return 0;
}

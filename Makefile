# Cross-build for AArch64: the boot program's objects, its two dependencies
# and the test kernel. Files named *_target.* hold what only the image has
# (processor instructions, link-time symbols, C library names); the host
# tests put simulations in their place. The host side (packer, layout check, tests) is built by
# CMake; tools/build runs both and packs the image with tools/pack.
#
#   make DEPS=<dependency cache> [O=build/target]

DEPS ?= $(error DEPS is not set: run tools/build, or pass DEPS=$$(tools/fetch-deps))
O ?= build/target

CC := clang-19
CXX := clang++-19
AR := llvm-ar-19
LD := ld.lld-19
OBJCOPY := llvm-objcopy-19
HOSTCC := clang-19

ZSTD := $(DEPS)/zstd-1.5.7/lib
FDT := $(DEPS)/dtc-1.7.2/libfdt

# Position-independent, every symbol hidden (so nothing is reached through
# the GOT), landing pads and return-address signing, no runtime support.
TARGET_FLAGS := --target=aarch64-none-elf -march=armv8-a -O2 -g \
	-ffreestanding -nostdlibinc -isystem rt/include -include rt/hidden.h \
	-fpie -fvisibility=hidden -mbranch-protection=standard \
	-fno-stack-protector -fno-common -ffunction-sections -fdata-sections \
	-fno-asynchronous-unwind-tables -fno-unwind-tables \
	-Wall -Wextra
CXXFLAGS_T := $(TARGET_FLAGS) -std=c++20 -fno-exceptions -fno-rtti \
	-fno-threadsafe-statics -fno-use-cxa-atexit -I. -I$(FDT) -I$(ZSTD) \
	-Werror
CFLAGS_T := $(TARGET_FLAGS) -std=c11

# Zstandard: the decoder only, configured by image/zstd_config.h.
ZSTD_FLAGS := -include image/zstd_config.h -I$(ZSTD) -I$(ZSTD)/common -Wno-unused-function
ZSTD_SRCS := common/entropy_common.c common/error_private.c common/fse_decompress.c \
	common/zstd_common.c common/xxhash.c decompress/huf_decompress.c \
	decompress/zstd_ddict.c decompress/zstd_decompress.c \
	decompress/zstd_decompress_block.c
# libfdt: the objects behind the calls the program and the test kernel make.
FDT_SRCS := fdt.c fdt_ro.c fdt_rw.c fdt_wip.c fdt_sw.c fdt_empty_tree.c

STUB_SRCS := $(wildcard rt/*.cpp firmware/*.cpp image/*.cpp inputs/*.cpp handover/*.cpp \
	image/*.S handover/*.S)
TK_SRCS := $(wildcard testkernel/*.cpp testkernel/*.S)
TK_RT := rt/mem.cpp rt/libc_target.cpp firmware/system_table.cpp

obj = $(patsubst %,$(O)/%.o,$(1))

# A position-independent program by its linker script (a prerequisite),
# refused when it needs any relocation.
link_pie = $(LD) -pie --no-dynamic-linker -z norelro --gc-sections -T $(filter %.ld,$^) \
	$(filter %.o %.a,$^) -o $@ && tools/check-relocs $@
# The address of the symbol $(1) as 0x and hex digits; none found fails.
symbol_address = llvm-nm-19 $< | awk '$$3 == "$(1)" { print "0x" $$1 }' > $@ && test -s $@

all: $(O)/libtovra.a $(O)/libzstd.a $(O)/libfdt.a $(O)/header.o \
	$(O)/testkernel.bin $(O)/testkernel.codelen $(O)/launcher.bin $(O)/launcher.entry

$(O)/%.cpp.o: %.cpp
	@mkdir -p $(dir $@)
	$(CXX) $(CXXFLAGS_T) -MMD -MP -c $< -o $@

$(O)/%.S.o: %.S
	@mkdir -p $(dir $@)
	$(CC) $(CFLAGS_T) -I. -MMD -MP -c $< -o $@

$(O)/zstd/%.o: $(ZSTD)/% image/zstd_config.h
	@mkdir -p $(dir $@)
	$(CC) $(CFLAGS_T) $(ZSTD_FLAGS) -c $< -o $@

$(O)/fdt/%.o: $(FDT)/%
	@mkdir -p $(dir $@)
	$(CC) $(CFLAGS_T) -I$(FDT) -c $< -o $@

# Compiling this is the check that the workspace fits the library exactly.
$(O)/zstd_workspace_check.o: image/zstd_workspace_check.c image/workspace_size.h \
		image/zstd_config.h
	@mkdir -p $(dir $@)
	$(CC) $(CFLAGS_T) $(ZSTD_FLAGS) -I. -c $< -o $@

# Compiling this is the check that efi/ holds the UEFI numbers; its object
# holds no code or data and goes into no archive.
all: $(O)/efi/numbers_check.cpp.o

$(O)/libtovra.a: $(call obj,$(filter-out image/header.S image/payload.S,$(STUB_SRCS))) \
		$(O)/zstd_workspace_check.o
	rm -f $@ && $(AR) rcs $@ $(filter-out $(O)/zstd_workspace_check.o,$^)

$(O)/header.o: $(O)/image/header.S.o
	cp $< $@

$(O)/libzstd.a: $(patsubst %,$(O)/zstd/%.o,$(ZSTD_SRCS))
	rm -f $@ && $(AR) rcs $@ $^

$(O)/libfdt.a: $(patsubst %,$(O)/fdt/%.o,$(FDT_SRCS))
	rm -f $@ && $(AR) rcs $@ $^

# ---- The test kernel: a position-independent AArch64 program ---------------

# With the MMU off every access is to Device memory, where an unaligned one
# faults: the kernel's own code must not make any.
$(call obj,$(TK_SRCS)): CXXFLAGS_T += -mstrict-align

$(O)/tk/pattern.bin: testkernel/pattern.h tools/make-pattern.c
	@mkdir -p $(dir $@)
	$(HOSTCC) -O2 -I. tools/make-pattern.c -o $(O)/tk/make-pattern
	$(O)/tk/make-pattern $@

$(O)/testkernel/pattern.S.o: testkernel/pattern.S $(O)/tk/pattern.bin
	@mkdir -p $(dir $@)
	$(CC) $(CFLAGS_T) -DTK_PATTERN_FILE='"$(abspath $(O)/tk/pattern.bin)"' -c $< -o $@

$(O)/testkernel.elf: $(call obj,$(TK_SRCS) $(TK_RT)) \
		$(O)/libfdt.a testkernel/kernel.ld tools/check-relocs
	$(link_pie)

$(O)/testkernel.bin: $(O)/testkernel.elf
	$(OBJCOPY) -O binary --only-section=.text --only-section=.data $< $@

# The kernel's code length: where its data begins.
$(O)/testkernel.codelen: $(O)/testkernel.elf
	$(call symbol_address,tk_code_end)

# ---- The launcher: starts a boot image with pointer authentication and ------
# branch-target identification turned on (tests/launcher/launcher.cpp). It
# flips them under its own frame, so it carries neither itself.

LAUNCHER_SRCS := tests/launcher/launcher.cpp tests/launcher/carried.S
$(call obj,$(LAUNCHER_SRCS)): CXXFLAGS_T += -mbranch-protection=none
$(call obj,$(LAUNCHER_SRCS)): CFLAGS_T += -mbranch-protection=none

$(O)/launcher.elf: $(call obj,$(LAUNCHER_SRCS)) tests/launcher/launcher.ld tools/check-relocs
	$(link_pie)

$(O)/launcher.bin: $(O)/launcher.elf
	$(OBJCOPY) -O binary --only-section=.text $< $@

# The entry point's RVA.
$(O)/launcher.entry: $(O)/launcher.elf
	$(call symbol_address,launcher_main)

-include $(shell find $(O) -name '*.d' 2>/dev/null)

.PHONY: all

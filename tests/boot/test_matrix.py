"""The boot matrix on the real firmware: one QEMU run per row, the rows run
side by side. Every boot that reaches the kernel is held to the same
handover invariants; each row adds what its machine or options must change:
the messages shown and hidden, the optional tables present, the seed, the
alignment, the runtime map. The failing rows end with their messages and
EFI_LOAD_ERROR back to the firmware's shell, the kernel never entered."""
import os
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu  # noqa: E402

WORKERS = 4

STUB = "EFI stub: "
DEBUG_ROAD = ("EFI stub: Decompressing Tovra Kernel...\n", "EFI stub: Exiting boot services...\n")
RNG_MISSING = "EFI stub: EFI_RNG_PROTOCOL unavailable\n"
FAILED = "EFI stub: ERROR: Failed to update FDT and exit boot services"

# The optional tables, by the names the test kernel reports them under; the
# memory map and the memory-reservation head are in every boot.
OPTIONAL_TABLES = {"framebuffer", "eventlog", "seed", "initrd"}


@dataclass(frozen=True)
class Row:
    name: str
    how: str = "kernel"
    options: str = ""
    qemu_args: tuple = ()     # "@name" stands for a fixture's path
    files: dict = None        # the FAT directory's extra files, for the shell
    image: str = None         # a fixture image instead of the built one
    secure: bool = False      # the snakeoil firmware variables: secure boot on
    machine: str = "virt"
    tpm: bool = False
    shows: tuple = ()         # console texts that must appear
    hides: tuple = ()         # console texts that must not
    errors: tuple = ()        # every "ERROR" line of the run, in order
    fails: bool = False       # EFI_LOAD_ERROR back to the shell, no kernel
    tables: frozenset = frozenset()  # the optional tables the kernel finds
    kaslr_seed: bool = False
    alignment: int = 0x10000
    framebuffer: tuple = None  # (width, height) of the mode described
    ramdisk: bytes = None     # what the initial RAM disk must hold
    chosen: tuple = ()        # further "/chosen" properties that must be there


RAMDISK = qemu.disk(300007, 3)  # not a multiple of 64 KiB
FILE_RAMDISK = qemu.disk(70000, 7)
BAD_TREE = b"\xde\xad\xbe\xef" + qemu.make_dtb({"/": {"#address-cells": 2, "#size-cells": 2},
                                                "/chosen": {}})[4:]

MATRIX = [
    Row("plain", hides=(STUB,)),
    Row("acpi=off", machine="virt,acpi=off", options="efi=debug",
        shows=DEBUG_ROAD + (RNG_MISSING, "EFI stub: Using DTB from configuration table\n"),
        # QEMU's own tree brings a "kaslr-seed" of its own, which stays.
        kaslr_seed=True, chosen=("stdout-path", "rng-seed")),
    Row("random-number device", qemu_args=qemu.RNG, options="efi=debug",
        shows=DEBUG_ROAD + ("EFI stub: Generating empty DTB\n",),
        hides=("EFI_RNG_PROTOCOL", "efi_get_random_bytes"),
        tables=frozenset({"seed"}), kaslr_seed=True),
    Row("swtpm", tpm=True, options="efi=debug measured=yes",
        shows=DEBUG_ROAD, hides=("Failed to measure",), tables=frozenset({"eventlog"})),
    Row("ramfb", qemu_args=qemu.RAMFB, options="video=efifb:1024x768", hides=(STUB,),
        tables=frozenset({"framebuffer"}), framebuffer=(1024, 768)),
    Row("secure boot on", image="signed", secure=True, options="efi=debug",
        shows=DEBUG_ROAD + ("EFI stub: UEFI Secure Boot is enabled.\n",)),
    Row("secure boot off", image="signed", options="efi=debug",
        shows=DEBUG_ROAD, hides=("Secure Boot",)),
    Row("nokaslr", qemu_args=qemu.RNG, options="nokaslr", hides=(STUB,),
        tables=frozenset({"seed"}), alignment=2 * qemu.MIB),
    # A recognised processor: only the option keeps the runtime services at
    # their physical addresses.
    Row("efi=novamap", qemu_args=qemu.RECOGNISED_CPU, options="efi=novamap",
        shows=("EFI stub: WARNING: Working around broken SetVirtualAddressMap()\n",)),
    # A mode number the display does not have: an error, and the mode in
    # force (800x600) stays.
    Row("efi=debug", qemu_args=qemu.RAMFB, options="efi=debug video=efifb:mode=9",
        shows=DEBUG_ROAD + (RNG_MISSING, "EFI stub: Generating empty DTB\n"),
        errors=("EFI stub: ERROR: Requested mode is invalid",),
        tables=frozenset({"framebuffer"}), framebuffer=(800, 600)),
    Row("quiet", qemu_args=qemu.RAMFB, options="efi=debug video=efifb:mode=9 quiet", hides=(STUB,),
        tables=frozenset({"framebuffer"}), framebuffer=(800, 600)),
    Row("noinitrd", qemu_args=("-initrd", "@ramdisk"), options="efi=debug noinitrd",
        shows=DEBUG_ROAD, hides=("Loaded initrd",)),
    Row("-initrd", qemu_args=("-initrd", "@ramdisk"), options="efi=debug",
        shows=("EFI stub: Loaded initrd from TOVRA_EFI_INITRD_MEDIA_GUID device path\n",),
        hides=("from command line option",), tables=frozenset({"initrd"}), ramdisk=RAMDISK),
    Row("initrd=", how="shell", options="efi=debug initrd=\\images\\a.img",
        files={"images/a.img": FILE_RAMDISK},
        shows=("EFI stub: Loaded initrd from command line option\n",),
        tables=frozenset({"initrd"}), ramdisk=FILE_RAMDISK),
    Row("corrupted payload", how="shell", image="spoiled", fails=True,
        errors=("EFI stub: ERROR: ZSTD-decompression failed with status 22",)),
    Row("dtb= with a bad header", how="shell", options="dtb=board.dtb",
        files={"board.dtb": BAD_TREE}, fails=True,
        errors=("EFI stub: ERROR: Device Tree header not valid!",
                "EFI stub: ERROR: Unable to construct new device tree.", FAILED)),
]


class Matrix(qemu.BootTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        ramdisk = os.path.join(cls.work, "ramdisk.img")
        with open(ramdisk, "wb") as f:
            f.write(RAMDISK)
        cls.fixtures = {
            "ramdisk": ramdisk,
            "signed": qemu.signed_image(os.path.join(cls.work, "signed.efi")),
            "spoiled": qemu.edited_image(os.path.join(cls.work, "spoiled.efi"),
                                         qemu.spoil_checksum),
        }

    def run_row(self, row):
        args = [self.fixtures[a[1:]] if a.startswith("@") else a for a in row.qemu_args]
        kw = dict(how=row.how, options=row.options, files=row.files, machine=row.machine,
                  image=self.fixtures[row.image] if row.image else qemu.IMAGE)
        if row.secure:
            kw.update(vars_file=qemu.SECURE_VARS, code_file=qemu.SECURE_CODE)
        if not row.tpm:
            return qemu.boot(qemu_args=args, **kw)
        with qemu.Swtpm() as tpm:
            return qemu.boot(qemu_args=tpm.qemu_args + args, **kw)

    def test_matrix(self):
        with ThreadPoolExecutor(WORKERS) as pool:
            runs = list(pool.map(self.run_row, MATRIX))
        for row, run in zip(MATRIX, runs):
            with self.subTest(row.name):
                self.check(row, run)

    def check(self, row, run):
        msg = f"row {row.name!r}, its run:\n{run}"
        self.assert_clean(run)
        self.assertEqual(run.exit_code, 0, msg)  # powered off by the kernel or the shell
        self.assertNotIn("tk: exception", run.text, msg)
        errors = [l for l in run.text.splitlines() if "ERROR" in l]
        self.assertEqual(errors, list(row.errors), msg)
        for text in row.shows:
            self.assertIn(text, run.text, msg)
        for text in row.hides:
            self.assertNotIn(text, run.text, msg)
        if row.fails:
            self.assertEqual(run.status, qemu.EFI_LOAD_ERROR, msg)
            self.assertEqual(run.kernel_report(), [], msg)
            return
        k = run.kernel
        self.assertTrue(k.entered, msg)
        self.assertTrue(k.intact, msg)
        self.assert_handover(k, row.alignment, msg)
        self.assertEqual(k.chosen.get("bootargs"), self.command_line(row), msg)
        self.assertEqual(set(k.tables) & OPTIONAL_TABLES, row.tables, msg)
        self.assertEqual("kaslr-seed" in k.chosen, row.kaslr_seed, msg)
        for name in row.chosen:
            self.assertIn(name, k.chosen, msg)
        # This processor is not recognised, and "novamap" holds on one that
        # is: no row remaps the runtime services.
        self.assert_physical_runtime(k, msg)
        if "seed" in row.tables:
            self.assert_seed(k, msg)
        if "eventlog" in row.tables:
            self.assertEqual(k.tables["eventlog"]["format"], 2, msg)  # crypto-agile
            self.assertIn(("eventlog", 9, "LOADED_IMAGE::LoadOptions"), k.tagged, msg)
        if "initrd" in row.tables:
            self.assert_ramdisk(k, row.ramdisk, msg)
        if "framebuffer" in row.tables:
            self.assert_framebuffer(k, *row.framebuffer, msg)

    @staticmethod
    def command_line(row):
        """What "bootargs" must hold: the load options as the firmware gave them."""
        if row.how == "shell":
            return f"\\tovra.efi {row.options}".rstrip()
        if "-initrd" in row.qemu_args:
            return row.options + " initrd=initrd"  # the firmware's addition
        return row.options or None


if __name__ == "__main__":
    unittest.main()

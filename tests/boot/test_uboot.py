"""The image on a second UEFI implementation: Debian's U-Boot, started from a
U-Boot script on a partitioned FAT disk with the options as "bootargs".
U-Boot installs the device tree it runs on, a runtime-properties table and,
with a random-number device, the random-number protocol, and with a TPM
device its own TCG2 protocol; it has no SMBIOS protocol, memory-attribute
protocol, graphics output, load-file-2 provider or variable store. Each
absence must end silently, as on a firmware without it, and a failing image
must hand its status back to U-Boot."""
import hashlib
import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu  # noqa: E402

DECOMPRESSING = "Decompressing Tovra Kernel..."
FIRMWARE_TREE = "Using DTB from configuration table"
EXITING = "Exiting boot services..."
SET_VIRTUAL_ADDRESS_MAP = 0x80


class UBoot(qemu.BootTest):
    def on_uboot(self, options, qemu_args=(), files=None):
        run, k = self.booted(how="uboot", options=options, qemu_args=qemu_args, files=files)
        self.assertEqual(run.exit_code, 0, run)  # the kernel powered the machine off
        return run, k

    def test_boots_into_the_kernel(self):
        options = "efi=debug from=u-boot"
        run, k = self.on_uboot(options, qemu.RNG)
        # Every message the image printed: the absent TPM, memory-attribute
        # protocol, graphics output and SMBIOS protocol add none.
        self.assertEqual(run.lines("EFI stub: "), [DECOMPRESSING, FIRMWARE_TREE, EXITING], run)
        self.assert_handover(k, 0x10000)
        self.assertEqual(k.chosen["bootargs"], options)  # exactly the text of bootargs
        self.assertIsInstance(k.chosen["kaslr-seed"], int)
        # U-Boot's own tree, with its "/chosen" beside ours.
        self.assertIn(qemu.DTB_TABLE, k.config)
        self.assertIn("u-boot,version", k.chosen)
        self.assert_seed(k)
        for table in (qemu.EVENT_LOG_COPY_TABLE, qemu.FRAMEBUFFER_TABLE):
            self.assertNotIn(table, k.config)
        # U-Boot says it can switch to a virtual map, but without an SMBIOS
        # protocol the processor check keeps the physical addresses.
        self.assertTrue(k.tables["rtprop"]["supported"] & SET_VIRTUAL_ADDRESS_MAP, k.tables)
        self.assertNotIn("Working around", run.text, run)
        self.assert_physical_runtime(k)

    def test_without_a_random_number_device(self):
        # The placement takes the last slot; the empty load-file-2 and
        # "initrd=" searches are silent.
        run, k = self.on_uboot("efi=debug")
        self.assertEqual(run.lines("EFI stub: "),
                         [DECOMPRESSING, "EFI_RNG_PROTOCOL unavailable", FIRMWARE_TREE, EXITING],
                         run)
        self.assert_handover(k, 0x10000)
        self.assertNotIn(qemu.SEED_TABLE, k.config)
        # Without random bytes the image writes no "kaslr-seed": the one of
        # QEMU's tree, which U-Boot passes on, stays as it was.
        self.assertIn("kaslr-seed", k.chosen)

    def test_tpm_measurements_and_a_ramdisk_from_the_volume(self):
        # The image's device is the partition U-Boot loaded it from; U-Boot's
        # TCG2 takes the measurements and hands over its log.
        ramdisk = qemu.disk(300007, 5)
        with qemu.Swtpm() as tpm:
            run, k = self.on_uboot("efi=debug initrd=/images/ramdisk.img",
                                 tpm.qemu_args + list(qemu.RNG), files={"images/ramdisk.img": ramdisk})
        self.assertEqual(run.lines("EFI stub: "),
                         [DECOMPRESSING, "Loaded initrd from command line option",
                          "Measured initrd data into PCR 9", FIRMWARE_TREE, EXITING], run)
        self.assert_ramdisk(k, ramdisk)
        self.assertIn(qemu.EVENT_LOG_COPY_TABLE, k.config)
        self.assertEqual(k.tables["eventlog"]["format"], 2)
        tagged = [(source, text) for source, pcr, text in k.tagged if pcr == 9]
        # The load options were measured before the copy was made, the RAM
        # disk after it, among U-Boot's final events.
        self.assertCountEqual(tagged, [("eventlog", "LOADED_IMAGE::LoadOptions"),
                                       ("finalevents", "Tovra initrd")], k.events)
        # U-Boot extends each bank by a command of its own.
        pcr9 = [d["sha256"] for pcr, d in tpm.pcr_extends() if pcr == 9 and "sha256" in d]
        self.assertEqual(len(pcr9), 2, tpm.pcr_extends())
        self.assertEqual(pcr9[1], hashlib.sha256(ramdisk).digest())

    def test_failures_return_their_status_to_u_boot(self):
        def too_large(data, offset, length):
            # The size word says 768 MiB, more than the machine has.
            struct.pack_into("<I", data, offset + length, 768 << 20)

        cases = [
            (qemu.spoil_checksum, "ERROR: ZSTD-decompression failed with status 22",
             qemu.EFI_LOAD_ERROR),
            (too_large, "ERROR: Failed to allocate memory", qemu.EFI_OUT_OF_RESOURCES)
        ]
        for edit, message, status in cases:
            with self.subTest(message=message), tempfile.TemporaryDirectory() as work:
                image = qemu.edited_image(os.path.join(work, "edited.efi"), edit)
                run = qemu.boot(image=image, how="uboot", options="efi=debug", memory="512M",
                                qemu_args=qemu.RNG)
                self.assert_clean(run)
                self.assertIn(f"EFI stub: {message}\n", run.text, run)
                self.assertEqual(run.status, status, run)
                self.assertEqual(run.kernel_report(), [], run)
                self.assertEqual(run.exit_code, 0, run)  # U-Boot went on with the script

if __name__ == "__main__":
    unittest.main()

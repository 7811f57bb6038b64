"""The boot inputs on the real firmware, as the test kernel finds them: the
initial RAM disk from the firmware's load-file-2 provider (-initrd) and from
"initrd=" files, the TPM event-log copy with the measurements of the load
options and of the RAM disk, and the seed table."""
import hashlib
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu  # noqa: E402

FROM_PROVIDER = "EFI stub: Loaded initrd from TOVRA_EFI_INITRD_MEDIA_GUID device path\n"
FROM_FILES = "EFI stub: Loaded initrd from command line option\n"
MEASURED = "EFI stub: Measured initrd data into PCR 9\n"


class Inputs(qemu.BootTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ramdisk = qemu.disk(300007, 3)  # not a multiple of 64 KiB
        cls.ramdisk_path = os.path.join(cls.work, "ramdisk.img")
        with open(cls.ramdisk_path, "wb") as f:
            f.write(cls.ramdisk)

    def test_ramdisk_from_the_firmwares_provider(self):
        # The firmware adds " initrd=initrd" to the options; the provider
        # comes first, so that file is never read.
        run, k = self.booted(how="kernel", options="efi=debug", qemu_args=["-initrd", self.ramdisk_path])
        self.assertIn(FROM_PROVIDER, run.text, run)
        self.assertNotIn(FROM_FILES, run.text, run)
        self.assertTrue(k.chosen["bootargs"].endswith("initrd=initrd"), k.chosen)
        self.assert_ramdisk(k, self.ramdisk)

    def test_ramdisk_from_files_on_the_images_volume(self):
        a, b = qemu.disk(70000, 7), qemu.disk(12345, 11)
        run, k = self.booted(how="shell", options="efi=debug initrd=\\images\\a.img initrd=/b.img",
                             files={"images/a.img": a, "b.img": b})
        self.assertIn(FROM_FILES, run.text, run)
        self.assert_ramdisk(k, a + b)

    def test_noinitrd_takes_none(self):
        run, k = self.booted(how="kernel", options="efi=debug noinitrd",
                             qemu_args=["-initrd", self.ramdisk_path])
        self.assertNotIn("Loaded initrd", run.text, run)
        self.assertNotIn(qemu.INITRD_TABLE, k.config)

    def test_event_log_copy_holds_the_measurements(self):
        options = "efi=debug measured=yes"
        with qemu.Swtpm() as tpm:
            run, k = self.booted(how="kernel", options=options,
                                 qemu_args=tpm.qemu_args + ["-initrd", self.ramdisk_path])
        self.assertIn(MEASURED, run.text, run)
        self.assertIn(qemu.EVENT_LOG_COPY_TABLE, k.config)
        copy = k.tables["eventlog"]
        self.assertEqual(copy["format"], 2, copy)  # crypto-agile
        self.assertGreater(copy["size"], 0, copy)
        # The load options were measured before the copy was made, the RAM
        # disk after it: the one is in the copy, the other among the firmware's
        # final events.
        self.assertIn(("eventlog", 9, "LOADED_IMAGE::LoadOptions"), k.tagged, k.events)
        self.assertIn(qemu.TCG2_FINAL_EVENTS_TABLE, k.config)
        self.assertIn(("finalevents", 9, "Tovra initrd"), k.tagged, k.events)
        # The TPM extended PCR 9 with the RAM disk's exact bytes.
        pcr9 = [d for pcr, d in tpm.pcr_extends() if pcr == 9]
        self.assertEqual(len(pcr9), 2, pcr9)
        self.assertEqual(pcr9[1]["sha256"], hashlib.sha256(self.ramdisk).digest())

    def test_seed_table_with_a_random_number_device(self):
        run, k = self.booted(how="kernel", options="", qemu_args=qemu.RNG)
        self.assert_seed(k)
        run, k = self.booted(how="kernel", options="")
        self.assertNotIn(qemu.SEED_TABLE, k.config)


if __name__ == "__main__":
    unittest.main()

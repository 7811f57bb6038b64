"""The payload is decompressed on the real firmware, and an image whose
payload was spoiled after packing ends the boot with the decoder's error and
returns to the firmware."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu  # noqa: E402


class Decompression(qemu.BootTest):
    def assert_clean(self, run):
        super().assert_clean(run)
        self.assertEqual(run.exit_code, 0, run)  # the shell went on and powered off

    def test_spoiled_checksum_fails_with_status_22(self):
        with tempfile.TemporaryDirectory() as work:
            image = qemu.edited_image(os.path.join(work, "spoiled.efi"), qemu.spoil_checksum)
            run = qemu.boot(image=image, how="shell")
        self.assert_clean(run)
        self.assertIn("EFI stub: ERROR: ZSTD-decompression failed with status 22\n", run.text)
        self.assertEqual(run.status, qemu.EFI_LOAD_ERROR, run)
        self.assertEqual(run.kernel_report(), [], run)

    def test_good_payload_decompresses(self):
        run = qemu.boot(how="shell")
        self.assert_clean(run)
        self.assertNotIn("ERROR", run.text, run)
        self.assertTrue(run.kernel.entered, run)
        self.assertTrue(run.kernel.intact, run)  # its data and zero tail arrived whole


if __name__ == "__main__":
    unittest.main()

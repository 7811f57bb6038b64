"""Measurement of the load options on the real firmware with a TPM 2.0
emulator attached: the firmware offers TCG2, and the image's raw load
options are extended into PCR 9 exactly as the firmware handed them over.
The TPM's own command log shows the extend; the firmware's event log is
read by the test kernel once it is entered."""
import hashlib
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu  # noqa: E402


class TpmMeasurement(qemu.BootTest):
    def boot_with_tpm(self, **kw):
        with qemu.Swtpm() as tpm:
            run = qemu.boot(qemu_args=tpm.qemu_args, **kw)
        self.assert_clean(run)
        return run, tpm.pcr_extends()

    def test_load_options_extend_pcr9(self):
        options = "efi=debug measured \u00e9"
        run, extends = self.boot_with_tpm(how="kernel", options=options)
        self.assertIn("EFI stub: Decompressing Tovra Kernel...", run.text, run)
        self.assertNotIn("Failed to measure", run.text, run)
        # The firmware's own measurements show that it drives the TPM.
        self.assertTrue(any(pcr == 0 for pcr, _ in extends), extends)

        # QEMU widens each byte of -append to one unit and ends with a NUL,
        # which LoadOptionsSize counts: those are the bytes measured.
        raw = "".join(chr(b) for b in options.encode("utf-8")).encode("utf-16-le") + b"\0\0"
        pcr9 = [digests for pcr, digests in extends if pcr == 9]
        self.assertEqual(len(pcr9), 1, extends)
        self.assertIn("sha256", pcr9[0])
        for algorithm, digest in pcr9[0].items():
            if algorithm in hashlib.algorithms_available:
                self.assertEqual(digest.hex(), hashlib.new(algorithm, raw).hexdigest(), algorithm)

    def test_no_options_no_measurement(self):
        run, extends = self.boot_with_tpm(how="default")
        self.assertIn('BdsDxe: starting Boot0001 "UEFI Misc Device"', run.text, run)
        self.assertTrue(run.kernel.entered, run)
        self.assertTrue(any(pcr == 4 for pcr, _ in extends), extends)  # the image itself
        self.assertEqual([pcr for pcr, _ in extends if pcr == 9], [], extends)


if __name__ == "__main__":
    unittest.main()

"""The image on a processor with pointer authentication and branch-target
identification (QEMU's "max") on the EDK2 firmware. The firmware leaves both
off (SCTLR_EL1.EnIA clear, no GP bit on the image's pages), so a test
launcher (tests/launcher) turns them on around the image: the image's pages
become guarded and return addresses are signed with key A in earnest. A
mismatched signing or a missing landing pad then faults. The image must boot
into the kernel that way, and decompress a large payload too."""
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu  # noqa: E402


def field(value, low):
    return (value >> low) & 0xF


class BranchProtection(qemu.BootTest):
    def on_max(self, image, launched=True):
        with tempfile.TemporaryDirectory() as work:
            if launched:
                image = qemu.pauth_launcher(os.path.join(work, "launched.efi"), image)
            # A fault under the firmware's handler only hangs: end the run there.
            run, k = self.booted(image=image, how="kernel", options="efi=debug", cpu="max",
                                 qemu_args=qemu.RNG, stop=r"Synchronous Exception at [^\n]*\n")
        self.assertEqual(run.exit_code, 0, run)
        return run, k

    def assert_in_force(self, run, k):
        # The processor has both: address authentication (APA or API, or
        # APA3) and branch-target identification.
        isar1, isar2, pfr1 = k.cpu["isar1"], k.cpu["isar2"], k.cpu["pfr1"]
        self.assertTrue(field(isar1, 4) or field(isar1, 8) or field(isar2, 12), k.cpu)
        self.assertTrue(field(pfr1, 0), k.cpu)
        self.assertEqual((k.sctlr["enia"], k.sctlr["bt1"]), (1, 1), k.sctlr)
        # The image's own pages were guarded and stayed so up to the kernel.
        image = [c for c in k.code if not c["phys"] <= k.entry < c["phys"] + c["pages"] * 4096]
        self.assertEqual(len(image), 1, k.code)
        guarded = re.search(r"launcher: image at \S+, guarded pages (0x[0-9a-f]+), EnIA and BT1 on",
                            run.text)
        self.assertTrue(guarded, run)
        self.assertGreater(int(guarded.group(1), 16), 0, run)
        self.assertEqual(image[0]["gp"], int(guarded.group(1), 16), k.code)

    def test_boots_into_the_kernel(self):
        # As the firmware leaves the processor, and with both in force.
        run, k = self.on_max(qemu.IMAGE, launched=False)
        self.assert_handover(k, 0x10000)
        run, k = self.on_max(qemu.IMAGE)
        self.assert_in_force(run, k)
        self.assert_handover(k, 0x10000)

    def test_large_payload_decompresses(self):
        # Six copies of the test kernel, each but the first with its bytes
        # XORed with another value: 36 MiB whose every copy needs the decoder's
        # whole work (literals, matches, raw and RLE blocks). The kernel checks
        # its first copy; the frame's content checksum covers the rest.
        kernel, code_length = qemu.test_kernel()
        with open(kernel, "rb") as f:
            one = f.read()
        with tempfile.TemporaryDirectory() as work:
            large = os.path.join(work, "large.bin")
            with open(large, "wb") as f:
                for i in range(6):
                    mask = 0x5B * i & 0xFF
                    f.write(one.translate(bytes(b ^ mask for b in range(256))))
            image = qemu.pack(large, code_length, os.path.join(work, "large.efi"))
            run, k = self.on_max(image)
        self.assert_in_force(run, k)
        self.assertIn("EFI stub: Exiting boot services...\n", run.text, run)


if __name__ == "__main__":
    unittest.main()

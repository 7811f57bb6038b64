"""The command line on the real firmware: load options given through QEMU's
-append or as the shell's arguments reach the option parser, "efi=debug"
shows the information-level messages, every word of an "efi=" list counts,
"quiet" hides the error-level ones, and a text over 2047 bytes is cut with
its message."""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu  # noqa: E402

DECOMPRESSING = "EFI stub: Decompressing Tovra Kernel..."
NOKASLR = "EFI stub: KASLR disabled on kernel command line"
EXITING = "EFI stub: Exiting boot services..."
REMAP_WORKAROUND = "EFI stub: WARNING: Working around broken SetVirtualAddressMap()"
ALLOC_FAILED = "EFI stub: ERROR: Failed to allocate memory"


def too_long(kept):
    return f"EFI stub: ERROR: Command line is too long: truncated to {kept} bytes"


class CommandLine(qemu.BootTest):
    def test_append_reaches_the_options(self):
        run = qemu.boot(how="kernel", options="efi=debug nokaslr")
        self.assert_clean(run)
        self.assertIn(DECOMPRESSING, run.text, run)
        self.assertIn(NOKASLR, run.text, run)

    def test_default_level_hides_information(self):
        for options in ("", "nokaslr", "efi=debug quiet", "-- efi=debug"):
            with self.subTest(options=options):
                run = qemu.boot(how="kernel", options=options)
                self.assert_clean(run)
                self.assertTrue(run.kernel.entered, run)
                self.assertNotIn("EFI stub:", run.text, run)

    # The list is read by the image's own string routines, word by word. On a
    # processor that would get the virtual map only the middle word keeps the
    # runtime regions at their physical addresses; the first word is one
    # letter off "debug" and must not show the information-level messages.
    def test_every_word_of_an_efi_list_counts(self):
        run, k = self.booted(how="kernel", options="efi=debuq,novamap,nochunk",
                             qemu_args=qemu.RECOGNISED_CPU)
        self.assertIn(REMAP_WORKAROUND, run.text, run)
        self.assert_physical_runtime(k, run)
        self.assertNotIn(EXITING, run.text, run)

    # The shell hands over its whole command line: the image's own path first.
    def test_shell_arguments_reach_the_options(self):
        run = qemu.boot(how="shell", options="efi=debug nokaslr")
        self.assert_clean(run)
        self.assertIn(DECOMPRESSING, run.text, run)
        self.assertIn(NOKASLR, run.text, run)
        self.assertTrue(run.kernel.entered, run)

    # An image whose decompressed-size word asks for more memory than the
    # machine has fails its placement with an error-level message, before any
    # decompression.
    def oversized_image(self):
        def ask_too_much(data, offset, length):
            struct.pack_into("<I", data, offset + length, 0xF0000000)
        return qemu.edited_image(os.path.join(self.work, "oversized.efi"), ask_too_much)

    def test_quiet_hides_errors(self):
        image = self.oversized_image()
        loud = qemu.boot(image=image, how="shell", memory="512M")
        self.assert_clean(loud)
        self.assertIn(ALLOC_FAILED, loud.text, loud)
        self.assertEqual(loud.status, qemu.EFI_OUT_OF_RESOURCES, loud)

        quiet = qemu.boot(image=image, how="shell", memory="512M", options="quiet")
        self.assert_clean(quiet)
        self.assertNotIn("EFI stub:", quiet.text, quiet)
        self.assertEqual(quiet.status, qemu.EFI_OUT_OF_RESOURCES, quiet)

    def test_long_command_line_is_cut(self):
        # (options, kept length or None): the message comes before any option
        # is applied; what lies behind the cut is never parsed.
        cases = [
            ("efi=debug " + "a" * 2037, None),               # 2047 bytes: whole
            ("efi=debug " + "a" * 2037 + " quiet", 2047),    # the blank reaches 2048
            ("efi=debug " + "a" * 2100 + " quiet", 9),       # cut at the first blank
            ("efi=debug \"a " + "b" * 2100 + "\" quiet", 9), # a quoted blank is no cut
        ]
        for options, kept in cases:
            with self.subTest(length=len(options), kept=kept):
                run = qemu.boot(how="kernel", options=options)
                self.assert_clean(run)
                if kept is None:
                    self.assertNotIn("too long", run.text, run)
                else:
                    self.assertIn(too_long(kept), run.text, run)
                self.assertIn(DECOMPRESSING, run.text, run)
                # The kernel gets the line as cut.
                self.assertEqual(run.kernel.chosen["bootargs"], options[:kept], run)

    def test_long_shell_line_is_cut(self):
        # "\tovra.efi " comes first: 11 bytes, so the first blank of the
        # options proper lies at 20.
        run = qemu.boot(how="shell", options="efi=debug " + "a" * 2100 + " quiet")
        self.assert_clean(run)
        self.assertIn(too_long(20), run.text, run)
        self.assertIn(DECOMPRESSING, run.text, run)


if __name__ == "__main__":
    unittest.main()

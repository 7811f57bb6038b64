"""The packer and its layout check as a user meets them: each bad input gets
its one-line message and its status, and leaves the file system as it was; a
good one replaces an earlier image (another file only with -f) and leaves
nothing else behind.

   python3 tests/image/test_pack.py HOST_BUILD_DIR [unittest arguments]
"""
import hashlib
import os
import re
import resource
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACK = os.path.join(ROOT, "tools", "pack")
BUILD = None  # the build directory: host/ and target/ below it

KERNEL_SIZE = 0x10000 + 100
SOURCE = b"// a file of the user's that a mistyped OUT names\n"


def snapshot(top):
    """Every path below top with its kind, size, time and contents' digest."""
    seen = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            digest = None
            if stat.S_ISREG(st.st_mode) and st.st_size < (64 << 20):
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            seen[os.path.relpath(path, top)] = (stat.S_IFMT(st.st_mode), st.st_size,
                                                st.st_mtime_ns, digest)
    return seen


def limit_memory():
    # Far below what reading the oversized kernel whole would take.
    resource.setrlimit(resource.RLIMIT_AS, (512 << 20, 512 << 20))


class Pack(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="tovra-pack-test.")
        self.addCleanup(shutil.rmtree, self.top)
        self.files = os.path.join(self.top, "files")
        self.tmp = os.path.join(self.top, "tmp")  # the packer's TMPDIR
        os.mkdir(self.files)
        os.mkdir(self.tmp)
        d = self.files
        with open(os.path.join(d, "kernel.bin"), "wb") as f:
            f.write(bytes((i * 7 + i // 251) & 0xFF for i in range(KERNEL_SIZE)))
        open(os.path.join(d, "empty.bin"), "wb").close()
        with open(os.path.join(d, "huge.bin"), "wb") as f:
            f.truncate(5 << 30)  # sparse: 5 GiB that take no room
        os.mkdir(os.path.join(d, "folder"))
        with open(os.path.join(d, "folder", "keep.txt"), "w") as f:
            f.write("inside a folder given as OUT\n")
        shutil.copy(os.path.join(BUILD, "tovra.efi"), os.path.join(d, "earlier.efi"))
        with open(os.path.join(d, "earlier.efi"), "rb") as f:
            self.earlier = f.read()
        with open(os.path.join(d, "source.S"), "wb") as f:
            f.write(SOURCE)
        # A PE file of another kind: "MZ", but no "zimg" image kind.
        with open(os.path.join(d, "other.efi"), "wb") as f:
            f.write(b"MZ\x90\0" + bytes(0x3c) + b"PE\0\0")
        os.symlink("kernel.bin", os.path.join(d, "kernel-link"))
        os.link(os.path.join(d, "kernel.bin"), os.path.join(d, "kernel-hardlink"))
        os.mkfifo(os.path.join(d, "fifo"))

    def path(self, name):
        return os.path.join(self.files, name)

    def pack(self, *args, build=None, memory_limit=False):
        env = dict(os.environ, BUILD=build or BUILD, TMPDIR=self.tmp)
        return subprocess.run([PACK, *args], capture_output=True, text=True, env=env,
                              timeout=300, preexec_fn=limit_memory if memory_limit else None)

    def test_bad_inputs(self):
        p = self.path
        k, out = p("kernel.bin"), p("earlier.efi")
        usage = "usage: tools/pack [-f|--force] KERNEL CODE_LENGTH OUT.efi"
        not_image = "tools/pack: {} exists and is not a boot image; -f (--force) replaces it"
        is_image = ('tools/pack: {} is already a boot image (a "zimg" header), not a kernel '
                    'image')
        syntax = ("tools/pack: CODE_LENGTH must be a decimal number (no leading zeros) or 0x "
                  "and hexadecimal digits, not '{}'")
        multiple = "tools/pack: CODE_LENGTH must be a non-zero multiple of 64 KiB (0x10000), not {}"
        cases = [
            ("no arguments", [], 2, usage),
            ("two arguments", [k, "0x10000"], 2, usage),
            ("four arguments", [k, "0x10000", out, out], 2, usage),
            ("-f and two arguments", ["-f", k, "0x10000"], 2, usage),
            ("missing kernel", [p("missing.bin"), "0x10000", out], 1,
             f"tools/pack: {p('missing.bin')}: no such file"),
            ("empty kernel name", ["", "0x10000", out], 1, "tools/pack: KERNEL is an empty name"),
            ("empty kernel", [p("empty.bin"), "0x10000", out], 1,
             f"tools/pack: {p('empty.bin')} is empty"),
            ("kernel is a directory", [p("folder"), "0x10000", out], 1,
             f"tools/pack: {p('folder')} is a directory, not a kernel image"),
            ("kernel is a fifo", [p("fifo"), "0x10000", out], 1,
             f"tools/pack: {p('fifo')} is not a regular file"),
            ("oversized kernel", [p("huge.bin"), "0x10000", out], 1,
             f"tools/pack: {p('huge.bin')} is 5368709120 bytes; a kernel image holds at most "
             "4294967295 (4 GiB - 1)"),
            ("kernel and OUT swapped", [out, "0x10000", k], 1, is_image.format(out)),
            ("kernel is an image, with -f", ["-f", out, "0x10000", p("new.efi")], 1,
             is_image.format(out)),
            ("OUT is a directory", [k, "0x10000", p("folder")], 1,
             f"tools/pack: {p('folder')} is a directory; OUT names the image file"),
            ("OUT is the kernel", [k, "0x10000", k], 1,
             f"tools/pack: {k} is the kernel itself; OUT must be another file"),
            ("OUT is the kernel, with --force", ["--force", k, "0x10000", k], 1,
             f"tools/pack: {k} is the kernel itself; OUT must be another file"),
            ("OUT links to the kernel", [k, "0x10000", p("kernel-link")], 1,
             f"tools/pack: {p('kernel-link')} is the kernel itself; OUT must be another file"),
            ("OUT is a hard link of the kernel", [k, "0x10000", p("kernel-hardlink")], 1,
             f"tools/pack: {p('kernel-hardlink')} is the kernel itself; OUT must be another file"),
            ("OUT is a fifo", [k, "0x10000", p("fifo")], 1,
             f"tools/pack: {p('fifo')} exists and is not a regular file"),
            ("OUT is another file", [k, "0x10000", p("source.S")], 1,
             not_image.format(p("source.S"))),
            ("OUT is a PE file of another kind", [k, "0x10000", p("other.efi")], 1,
             not_image.format(p("other.efi"))),
            ("OUT in no directory", [k, "0x10000", p("nowhere/new.efi")], 1,
             f"tools/pack: {p('nowhere')}, the directory of {p('nowhere/new.efi')}, does not exist"),
            ("OUT an empty name", [k, "0x10000", ""], 1, "tools/pack: OUT is an empty name"),
            ("octal-looking", [k, "0200000", out], 1, syntax.format("0200000")),
            ("plus sign", [k, "+65536", out], 1, syntax.format("+65536")),
            ("minus sign", [k, "-65536", out], 1, syntax.format("-65536")),
            ("leading blank", [k, " 65536", out], 1, syntax.format(" 65536")),
            ("trailing blank", [k, "65536 ", out], 1, syntax.format("65536 ")),
            ("suffix", [k, "64K", out], 1, syntax.format("64K")),
            ("exponent", [k, "1e5", out], 1, syntax.format("1e5")),
            ("bare 0x", [k, "0x", out], 1, syntax.format("0x")),
            ("not hexadecimal", [k, "0x1g000", out], 1, syntax.format("0x1g000")),
            ("empty", [k, "", out], 1, syntax.format("")),
            ("zero", [k, "0", out], 1, multiple.format("0")),
            ("zero in hexadecimal", [k, "0x0", out], 1, multiple.format("0x0")),
            ("not a multiple", [k, "65535", out], 1, multiple.format("65535")),
            ("not a multiple in hexadecimal", [k, "0x10001", out], 1, multiple.format("0x10001")),
            ("more than the kernel", [k, "0x20000", out], 1,
             f"tools/pack: CODE_LENGTH 0x20000 is more than the kernel's {KERNEL_SIZE} bytes"),
            ("beyond any kernel", [k, "99999999999999999999", out], 1,
             "tools/pack: CODE_LENGTH 99999999999999999999 is larger than any kernel (4 GiB - 1)"),
            ("tools not built", [k, "0x10000", out], 1, "tools/pack: {build}/host/tools/zpack is "
             "missing: run tools/build first"),
        ]
        for name, args, status, message in cases:
            with self.subTest(name):
                build = None
                if name == "tools not built":
                    build = os.path.join(self.top, "no-build")
                    message = message.format(build=build)
                before = snapshot(self.files)
                started = time.monotonic()
                r = self.pack(*args, build=build, memory_limit=True)
                self.assertLess(time.monotonic() - started, 10, "the input was read before the check")
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(r.stderr, message + "\n")
                self.assertEqual(r.stdout, "")
                self.assertEqual(snapshot(self.files), before)
                self.assertEqual(os.listdir(self.tmp), [])
        with open(out, "rb") as f:
            self.assertEqual(f.read(), self.earlier)

    # A step that fails after the checks (here the link, against a library
    # with nothing in it) leaves the earlier image and no temporary file.
    def test_failed_build_leaves_the_earlier_image(self):
        broken = os.path.join(self.top, "broken")
        shutil.copytree(os.path.join(BUILD, "target"), os.path.join(broken, "target"),
                        ignore=shutil.ignore_patterns("*.o", "*.d", "tk"))
        shutil.copy(os.path.join(BUILD, "target", "header.o"), os.path.join(broken, "target"))
        os.remove(os.path.join(broken, "target", "libtovra.a"))
        subprocess.run(["llvm-ar-19", "rc", os.path.join(broken, "target", "libtovra.a")],
                       check=True)
        os.symlink(os.path.join(BUILD, "host"), os.path.join(broken, "host"))
        before = snapshot(self.files)
        r = self.pack(self.path("kernel.bin"), "0x10000", self.path("earlier.efi"), build=broken)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertTrue(r.stderr.startswith("tools/pack: linking the image failed:\n"), r.stderr)
        self.assertEqual(snapshot(self.files), before)
        self.assertEqual(os.listdir(self.tmp), [])

    # The image replaces an earlier image, or with -f any other file, passes
    # the layout check, and is announced with its path and sizes; nothing
    # else is left. The layout check reports what the image holds.
    def test_good_input_replaces_the_earlier_image(self):
        k, p = self.path("kernel.bin"), self.path
        cases = [
            ("an earlier image", [k, "65536", p("earlier.efi")], "earlier.efi"),
            ("another file with -f", ["-f", k, "65536", p("source.S")], "source.S"),
            ("a PE file with --force last", [k, "65536", p("other.efi"), "--force"],
             "other.efi"),
        ]
        for name, args, replaced in cases:
            with self.subTest(name):
                out = p(replaced)
                before = snapshot(self.files)
                r = self.pack(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, "")
                size = os.path.getsize(out)
                announced = re.fullmatch(f"tools/pack: wrote {re.escape(out)}: {size} bytes; "
                                         f"kernel {KERNEL_SIZE} bytes, code length 0x10000, "
                                         r"payload frame (\d+) bytes\n", r.stdout)
                self.assertTrue(announced, r.stdout)
                after = snapshot(self.files)
                self.assertEqual(set(after), set(before))
                self.assertEqual({f for f in after if after[f] != before[f]}, {replaced})
                self.assertEqual(os.listdir(self.tmp), [])
                self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o666 & ~current_umask())
                check = subprocess.run([os.path.join(BUILD, "host", "tools", "imgcheck"), out, k],
                                       capture_output=True, text=True)
                self.assertEqual(check.returncode, 0, check.stderr)
                with open(out, "rb") as f:
                    frame_at = int.from_bytes(f.read(12)[8:], "little")
                data_at = size - 0x200
                self.assertEqual(check.stdout,
                                 f"imgcheck: {out}: frame of {announced[1]} bytes at "
                                 f"0x{frame_at:x}, decompressed size {KERNEL_SIZE} bytes, "
                                 f"code-length word 0x10000; .text 0x{data_at - 0x1000:x} bytes, "
                                 f".data at 0x{data_at:x}\n")


class ImgCheck(unittest.TestCase):
    """The layout check on inputs that are not an image."""

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="tovra-imgcheck-test.")
        self.addCleanup(shutil.rmtree, self.top)
        self.image = os.path.join(self.top, "image.efi")
        shutil.copy(os.path.join(BUILD, "tovra.efi"), self.image)
        with open(self.image, "rb") as f:
            original = f.read()
        data = bytearray(original)
        # The size word behind the payload claims 4 GiB - 1.
        at = int.from_bytes(data[8:12], "little") + int.from_bytes(data[12:16], "little")
        data[at:at + 4] = (0xFFFFFFFF).to_bytes(4, "little")
        self.hostile = os.path.join(self.top, "hostile.efi")
        with open(self.hostile, "wb") as f:
            f.write(data)
        data[at:at + 4] = original[at:at + 4]
        # The code-length word opens the read-only data, behind the debug entry.
        self.code_length_at = int.from_bytes(data[0xF8:0xFC], "little") + 28
        for name, word in (("unaligned", 0x1234), ("beyond", 0xFFFF0000)):
            c = self.code_length_at
            data[c:c + 4] = word.to_bytes(4, "little")
            with open(os.path.join(self.top, f"code-length-{name}.efi"), "wb") as f:
                f.write(data)
        with open(os.path.join(self.top, "huge.efi"), "wb") as f:
            f.truncate(5 << 30)

    def imgcheck(self, *args):
        return subprocess.run([os.path.join(BUILD, "host", "tools", "imgcheck"), *args],
                              capture_output=True, text=True, timeout=60,
                              preexec_fn=limit_memory)

    def test_bad_inputs(self):
        t = self.top
        kernel = os.path.join(BUILD, "target", "testkernel.bin")
        with open(os.path.join(BUILD, "target", "testkernel.codelen")) as f:
            code_length = int(f.read(), 16)
        usage = ("usage: imgcheck IMAGE [KERNEL [CODE_LENGTH]]\n"
                 "  IMAGE        the boot image whose layout is checked\n"
                 "  KERNEL       the kernel file its payload must decompress to\n"
                 "  CODE_LENGTH  the value its code-length word must hold, decimal or 0x "
                 "hexadecimal")
        cases = [
            ("usage", [], 2, usage),
            ("the old offset argument", [self.image, kernel, "0x10000", "0x1000"], 2, usage),
            ("missing", [f"{t}/none.efi"], 1,
             f"imgcheck: {t}/none.efi: No such file or directory"),
            ("directory", [t], 1, f"imgcheck: {t} is a directory"),
            ("oversized", [f"{t}/huge.efi"], 1,
             f"imgcheck: {t}/huge.efi is 5368709120 bytes, more than 4294967295"),
            ("hostile size word", [self.hostile], 1,
             "imgcheck: the size word is more than the frame can hold"),
            ("kernel of another size", [self.image, self.image], 1,
             "imgcheck: the size word is not the kernel's size"),
            ("octal code length", [self.image, self.image, "0200000"], 1,
             "imgcheck: CODE_LENGTH must be a decimal or 0x hexadecimal number, not '0200000'"),
            ("signed code length", [self.image, self.image, "-65536"], 1,
             "imgcheck: CODE_LENGTH must be a decimal or 0x hexadecimal number, not '-65536'"),
            ("another code length", [self.image, kernel, hex(code_length + 0x10000)], 1,
             f"imgcheck: kernel code-length word at 0x{self.code_length_at:x} is "
             f"0x{code_length:x}, not 0x{code_length + 0x10000:x}"),
            ("code-length word not in 64 KiB", [f"{t}/code-length-unaligned.efi"], 1,
             "imgcheck: the code-length word behind the debug entry is not a non-zero multiple "
             "of 64 KiB"),
            ("code-length word beyond the kernel", [f"{t}/code-length-beyond.efi"], 1,
             "imgcheck: the code-length word is more than the size word"),
        ]
        for name, args, status, message in cases:
            with self.subTest(name):
                r = self.imgcheck(*args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(r.stderr, message + "\n")
                self.assertEqual(r.stdout, "")


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    BUILD = os.path.dirname(os.path.abspath(sys.argv[1]))
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])

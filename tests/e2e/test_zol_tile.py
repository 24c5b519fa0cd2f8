"""zol-tile, run as an engineer at the bench runs it, on real files, pipes and devices."""

import os
import resource
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from support import program

ZOL_TILE = program("ZOL_TILE")
OK, REFUSED, TROUBLE = 0, 1, 2
# Payload bytes the command frames per block: images around it cross a block boundary.
BLOCK = 64 * 992


def frames_of(tile, image):
    """The frame format, written from its description: 16-byte header (index, tile, flags,
    reserved), 992 image bytes padded with zeros, 16 bytes of 0xFF; the final flag on the last."""
    count = (len(image) + 991) // 992
    out = bytearray()
    for index in range(count):
        payload = image[index * 992:(index + 1) * 992].ljust(992, b"\0")
        flags = 0x08000000 if index == count - 1 else 0
        out += struct.pack("<IIII", index, tile, flags, 0) + payload + b"\xff" * 16
    return bytes(out)


def image_of(length):
    return bytes((i * 131 + 7) % 251 for i in range(length))


def run(*arguments, stdin=None, input=None, stdout=subprocess.PIPE, preexec=None, timeout=60):
    """Runs zol-tile with bytes in and out; (status, stdout bytes, stderr text)."""
    done = subprocess.run([ZOL_TILE, *arguments], input=input, stdin=stdin, stdout=stdout,
                          stderr=subprocess.PIPE, preexec_fn=preexec, timeout=timeout, check=False)
    return done.returncode, done.stdout, done.stderr.decode("utf-8", "surrogateescape")


class Scratch(unittest.TestCase):
    """Each test in a fresh folder of its own."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="zol-tile-e2e-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.folder], check=False)

    def path(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as out:
            out.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as data:
            return data.read()

    def wait_for_temporary(self):
        """Until a temporary output file appears in the folder: the command is writing."""
        deadline = time.monotonic() + 30
        while not [name for name in os.listdir(self.folder) if ".tmp-" in name]:
            self.assertLess(time.monotonic(), deadline, "no temporary appeared")
            time.sleep(0.01)

    def assert_no_temporary(self, folder=None):
        left = [name for name in os.listdir(folder or self.folder) if ".tmp-" in name]
        self.assertEqual(left, [])

    def assert_one_line(self, err, *pieces):
        self.assertEqual(err.count("\n"), 1, err)
        self.assertTrue(err.endswith("\n"), err)
        for piece in pieces:
            self.assertIn(piece, err)


class Status(unittest.TestCase):
    def test_decodes_words_from_arguments_and_from_lines(self):
        expected = (b"0x000000e0: MemoryError (TEXCPT_MEMERR), a fault\n"
                    b"0x00000040: BreakOnSync (TEXCPT_BOS), a debug event\n"
                    b"0xffffff0f: None (TEXCPT_NONE), no exception\n"
                    b"0x000000f0: InstructionBreak (TEXCPT_IBRK), a debug event\n")
        words = ["0xe0", "64", "0XFFFFFF0F", "240"]
        self.assertEqual(run("status", *words), (OK, expected, ""))
        lines = " 0xe0\r\n64\n\n\t0XFFFFFF0F \n240"  # blank lines skipped, no final line feed
        self.assertEqual(run("status", input=lines.encode()), (OK, expected, ""))

    def test_refuses_what_is_not_a_32_bit_number_in_one_quoted_line(self):
        decoded_64 = b"0x00000040: BreakOnSync (TEXCPT_BOS), a debug event\n"
        # The words before the refused one are decoded.
        cases = [
            (["64", "0x1ffffffff"], "", REFUSED, decoded_64, '"0x1ffffffff" is out of range'),
            (["4294967296"], "", REFUSED, b"", '"4294967296" is out of range'),
            (["0x"], "", REFUSED, b"", '"0x" is not a number'),
            (["12ab"], "", REFUSED, b"", '"12ab" is not a number'),
            (["+5"], "", REFUSED, b"", '"+5" is not a number'),
            (["1\n2"], "", REFUSED, b"", '"1\\n2" is not a number'),
            (["-1"], "", TROUBLE, b"", 'unknown option "-1"'),
            ([], "64\n\nzz\n", REFUSED, decoded_64, 'line 3: "zz" is not a number'),
            # It stops there: the words after it are not decoded.
            (["64", "zz", "0xe0"], "", REFUSED, decoded_64, '"zz" is not a number'),
            ([], "64\nzz\n0xe0\n", REFUSED, decoded_64, 'line 2: "zz" is not a number'),
            ([], "64\n" + "9" * 300 + "\n", REFUSED, decoded_64, "line 2: longer than 256 bytes"),
        ]
        for arguments, lines, expected_status, expected_out, message in cases:
            with self.subTest(arguments=arguments, lines=lines[:20]):
                status, out, err = run("status", *arguments, input=lines.encode())
                self.assertEqual((status, out), (expected_status, expected_out))
                self.assertTrue(err.startswith("zol-tile status: "), err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertIn(message, err)


    def test_decodes_each_word_from_a_pipe_as_it_comes(self):
        process = subprocess.Popen([ZOL_TILE, "status"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE)
        try:
            for word, line in [(b"0xe0", b"0x000000e0: MemoryError (TEXCPT_MEMERR), a fault\n"),
                               (b"64", b"0x00000040: BreakOnSync (TEXCPT_BOS), a debug event\n")]:
                process.stdin.write(word + b"\n")
                process.stdin.flush()  # and the pipe stays open
                ready, _, _ = select.select([process.stdout], [], [], 30)
                self.assertTrue(ready, f"no line for {word} while the input is open")
                self.assertEqual(os.read(process.stdout.fileno(), 4096), line)
            process.stdin.close()
            self.assertEqual(process.wait(timeout=30), OK)
        finally:
            process.kill()
            process.wait()
            process.stdout.close()


class RoundTrip(Scratch):
    def test_frames_read_back_through_files_and_pipes(self):
        lengths = [1, 992, 993, 5000, BLOCK - 1, BLOCK, BLOCK + 1, 3 * BLOCK + 7]
        for length in lengths:
            with self.subTest(length=length):
                image = image_of(length)
                expected = frames_of(0xFFFFFFFF, image)
                self.write("image", image)
                self.assertEqual(run("frame", "--tile", "0xffffffff", self.path("image"), "-o",
                                     self.path("frames")), (OK, b"", ""))
                self.assertEqual(self.read("frames"), expected)
                # The same through the standard streams.
                self.assertEqual(run("frame", "--tile=4294967295", "-", "-o", "-", input=image),
                                 (OK, expected, ""))

                status, out, err = run("inspect", self.path("frames"))
                count = len(expected) // 1024
                self.assertEqual((status, err), (OK, ""))
                self.assertEqual(out.decode(), f"tile 4294967295, {count} frame"
                                 f"{'' if count == 1 else 's'}, {count * 992} payload bytes\n")

                padded = image.ljust(count * 992, b"\0")
                self.assertEqual(run("unframe", self.path("frames"), "-o", self.path("back")),
                                 (OK, b"", ""))
                self.assertEqual(self.read("back"), padded)
                self.assertEqual(run("unframe", "-", "-o", "-", input=expected),
                                 (OK, padded, ""))
                self.assert_no_temporary()

    def test_memory_does_not_grow_with_the_image(self):
        def peak(length):
            """The peak resident size of framing `length` bytes from a pipe, in KiB."""
            with tempfile.TemporaryFile() as out:
                process = subprocess.Popen([ZOL_TILE, "frame", "--tile", "1", "-", "-o", "-"],
                                           stdin=subprocess.PIPE, stdout=out)
                block = image_of(1 << 20)
                for _ in range(length >> 20):
                    process.stdin.write(block)
                process.stdin.close()
                # wait4 gives this child's own usage, not the largest of every child so far.
                _, wait_status, usage = os.wait4(process.pid, 0)
                process.returncode = os.waitstatus_to_exitcode(wait_status)
                self.assertEqual(process.returncode, 0)
                return usage.ru_maxrss

        small = peak(1 << 20)
        large = peak(96 << 20)
        self.assertLess(large - small, 4 << 10, (small, large))  # kibibytes


class Inspect(Scratch):
    def test_summarises_each_frame_as_text_and_as_json(self):
        frames = self.write("frames", frames_of(17, image_of(1500)))
        status, out, err = run("inspect", "--frames", frames)
        self.assertEqual((status, err), (OK, ""))
        self.assertEqual(out.decode(), (
            "frame 0 at byte 0: index 0, tile 17, flags 0x00000000, reserved 0x00000000\n"
            "frame 1 at byte 1024: index 1, tile 17, flags 0x08000000, reserved 0x00000000\n"
            "tile 17, 2 frames, 1984 payload bytes\n"))
        status, out, err = run("inspect", "--json", "--frames", frames)
        self.assertEqual((status, err), (OK, ""))
        self.assertEqual(out.decode(), (
            '{"frame":0,"offset":0,"index":0,"tile":17,"flags":0,"reserved":0}\n'
            '{"frame":1,"offset":1024,"index":1,"tile":17,"flags":134217728,"reserved":0}\n'
            '{"well_formed":true,"tile":17,"frames":2,"payload_bytes":1984}\n'))

    def test_names_the_first_fault_and_exits_with_one(self):
        good = frames_of(17, image_of(2500))
        bad_index = bytearray(good)
        bad_index[1024:1028] = struct.pack("<I", 9)
        bad_trailer = bytearray(good)
        bad_trailer[1010] = 0
        cases = [
            ("cut", good[:3000], "tile 17, 2 well-formed frames (1984 payload bytes) before the "
             "fault\nfault: frame 2 at byte 2048: the stream ends after 952 of the frame's 1024 "
             "bytes\n", 2048),
            ("index", bytes(bad_index), "tile 17, 1 well-formed frame (992 payload bytes) before "
             "the fault\nfault: frame 1 at byte 1024: index 9, expected 1\n", 1024),
            ("trailer", bytes(bad_trailer), "no well-formed frame before the fault\nfault: frame 0 "
             "at byte 1010: trailer byte 0x00, expected 0xff\n", 1010),
            ("empty", b"", "no well-formed frame before the fault\nfault: frame 0 at byte 0: the "
             "stream is empty, expected at least one frame\n", 0),
        ]
        for name, stream, text, offset in cases:
            with self.subTest(name):
                frames = self.write("frames", stream)
                self.assertEqual(run("inspect", frames), (REFUSED, text.encode(), ""))
                status, out, err = run("inspect", "--json", "-", input=stream)
                self.assertEqual((status, err), (REFUSED, ""))
                self.assertIn(f'"well_formed":false,', out.decode())
                self.assertIn(f'"offset":{offset},"text":"frame ', out.decode())

    def test_counts_the_well_formed_frames_before_a_fault_far_into_the_stream(self):
        good = frames_of(5, image_of(300 * 992))  # 300 frames: several of the blocks read
        bad_index = bytearray(good)
        bad_index[280 * 1024:280 * 1024 + 4] = struct.pack("<I", 9)
        early_final = bytearray(good)
        early_final[279 * 1024 + 8:279 * 1024 + 12] = struct.pack("<I", 0x08000000)
        final = "0x08000000 (the final-frame flag) on a frame that is not the last, expected 0x00000000"
        cases = [
            ("an index", bytes(bad_index), 280, "frame 280 at byte 286720: index 9, expected 280"),
            # The flag shows as a fault once the next frame comes: the flagged frame is not counted.
            ("an early final flag", bytes(early_final), 279, f"frame 279 at byte 285704: flags {final}"),
            ("bytes after the last frame", good + b"\0" * 100, 299,
             f"frame 299 at byte 306184: flags {final}"),
        ]
        for name, stream, before, fault in cases:
            with self.subTest(name):
                frames = self.write("frames", stream)
                text = (f"tile 5, {before} well-formed frames ({before * 992} payload bytes) before "
                        f"the fault\nfault: {fault}\n")
                self.assertEqual(run("inspect", frames), (REFUSED, text.encode(), ""))
                status, out, err = run("inspect", "--json", "-", input=stream)
                self.assertEqual((status, err), (REFUSED, ""))
                self.assertIn(f'"tile":5,"frames":{before},"payload_bytes":{before * 992},', out.decode())

    def test_a_closed_output_pipe_is_an_error_of_its_own(self):
        frames = self.write("frames", frames_of(3, image_of(992 * 2000)))
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            status, _, err = run("inspect", "--frames", frames, stdout=write_end)
        finally:
            os.close(write_end)
        self.assertEqual(status, TROUBLE)
        self.assert_one_line(err, 'zol-tile inspect: "-": Io { operation: "write output", '
                             'source: OsError { number: 32, ')


class BadInput(Scratch):
    """Each refusal: its status, one line on stderr, and nothing written or left behind."""

    def test_each_refusal_is_one_line_and_leaves_the_output_as_it_was(self):
        image = self.write("image", image_of(3000))
        frames = self.write("frames", frames_of(5, image_of(3000)))
        cut = self.write("cut", frames_of(5, image_of(3000))[:2500])
        self.write("empty", b"")
        os.mkdir(self.path("folder"))
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(self.path("socket"))
        self.addCleanup(listener.close)
        self.write("out", b"old output")
        odd = self.path("odd\nname")
        out = self.path("out")
        no_such = 'OsError { number: 2, message: "No such file or directory" }'
        cases = [
            (["frame", "--tile", "1", self.path("missing"), "-o", out], TROUBLE,
             ['"open input"', no_such]),
            (["frame", "--tile", "1", odd, "-o", out], TROUBLE, ['odd\\nname"', no_such]),
            (["frame", "--tile", "1", self.path("folder"), "-o", out], TROUBLE,
             ['"read input"', "number: 21"]),
            (["frame", "--tile", "1", self.path("socket"), "-o", out], TROUBLE,
             ['"open input"', "number: 6,"]),
            (["unframe", self.path("image/x"), "-o", out], TROUBLE, ["number: 20,"]),
            (["frame", "--tile", "1", image, "-o", "/dev/full"], TROUBLE,
             ['"/dev/full": Io { operation: "write output"', "number: 28,"]),
            (["frame", "--tile", "1", image, "-o", self.path("none/out")], TROUBLE,
             ['"open output directory"', no_such]),
            (["frame", "--tile", "1", image, "-o", self.path("folder")], TROUBLE,
             ['"open output"', "number: 21,"]),
            (["frame", "--tile", "1", image, "-o", ""], TROUBLE,
             ['frame: "": Io { operation: "open output"', "number: 2,"]),
            (["frame", "--tile", "4294967296", image, "-o", out], TROUBLE,
             ['--tile "4294967296" is out of range']),
            (["frame", "--tile", "-3", image, "-o", out], TROUBLE, ['--tile "-3" is not a number']),
            (["frame", "--tile", "seventeen", image, "-o", out], TROUBLE,
             ['--tile "seventeen" is not a number']),
            (["frame", image, "-o", out], TROUBLE, ["no tile: give its number with --tile N"]),
            (["frame", "--tile", "1", image], TROUBLE, ["no output file"]),
            (["frame", "--tile", "1", image, frames, "-o", out], TROUBLE,
             ["expected one input file, got 2"]),
            (["frame", "--tile", "1", "--colour", image, "-o", out], TROUBLE,
             ['unknown option "--colour"']),
            (["frame", "--tile", "1", self.path("empty"), "-o", out], REFUSED,
             ['Invalid("cannot frame empty tile image")']),
            (["unframe", cut, "-o", out], REFUSED,
             ['"' + cut + '": Invalid("frame 2 at byte 2048: the stream ends after 452 of the '
              "frame's 1024 bytes\")"]),
            (["unframe", image, "-o", out], REFUSED, ["Invalid(\"frame 0 at byte 0: index "]),
            (["inspect", self.path("missing")], TROUBLE, ['"open input"', no_such]),
            (["inspect", cut, "--tile", "3"], TROUBLE, ['unknown option "--tile"']),
            (["bake"], TROUBLE, ['zol-tile: unknown command "bake"']),
            ([], TROUBLE, ["zol-tile: no command given"]),
        ]
        for arguments, expected_status, pieces in cases:
            with self.subTest(arguments=arguments):
                status, stdout, err = run(*arguments)
                self.assertEqual(status, expected_status, err)
                self.assertEqual(stdout, b"")
                self.assert_one_line(err, *pieces)
                self.assertEqual(self.read("out"), b"old output")
                self.assert_no_temporary()

    def test_a_file_it_may_not_read(self):
        if os.geteuid() == 0:
            self.skipTest("root reads any file; the socket row stands in for an unopenable one")
        image = self.write("image", image_of(10))
        os.chmod(image, 0)
        status, _, err = run("frame", "--tile", "1", image, "-o", self.path("out"))
        self.assertEqual(status, TROUBLE)
        self.assert_one_line(err, '"open input"', "number: 13,")

    def test_a_write_past_the_file_size_limit_removes_the_temporary(self):
        self.write("image", image_of(BLOCK * 4))
        self.write("frames", b"old frames")

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, 100_000))

        status, _, err = run("frame", "--tile", "1", self.path("image"), "-o", self.path("frames"),
                             preexec=limit)
        self.assertEqual(status, TROUBLE)
        self.assert_one_line(err, '"write output"', "number: 27,")
        self.assertEqual(self.read("frames"), b"old frames")
        self.assert_no_temporary()

    def test_help_for_each_command(self):
        for command in ["status", "frame", "inspect", "unframe"]:
            with self.subTest(command):
                status, out, err = run(command, "--help")
                self.assertEqual((status, err), (OK, ""))
                self.assertTrue(out.startswith(f"Usage: zol-tile {command}".encode()), out)
        status, out, _ = run("--help")
        self.assertEqual(status, OK)
        for command in [b"status WORD", b"frame --tile", b"inspect", b"unframe"]:
            self.assertIn(command, out)


    def test_help_that_cannot_be_written_fails_as_any_output_does(self):
        def closed():
            os.close(1)

        for arguments in [["--help"], ["status", "--help"], ["frame", "--help"],
                          ["inspect", "--help"], ["unframe", "-h"]]:
            for before, number in [(None, 28), (closed, 9)]:  # a full device; no output at all
                with self.subTest(arguments=arguments, number=number):
                    with open("/dev/full", "wb") as full:
                        status, _, err = run(*arguments, stdout=full, preexec=before)
                    self.assertEqual(status, TROUBLE)
                    command = "zol-tile" if arguments[0] == "--help" else f"zol-tile {arguments[0]}"
                    self.assert_one_line(err, f'{command}: "-": Io {{ operation: "write output", '
                                         f"source: OsError {{ number: {number}, ")


class Output(Scratch):
    def frame_to(self, destination, image=b"abc", **options):
        self.write("image", image)
        return run("frame", "--tile", "2", self.path("image"), "-o", destination, **options)

    def test_replaces_a_file_with_a_new_one_of_its_mode_whatever_the_umask(self):
        self.write("frames", b"old")
        os.chmod(self.path("frames"), 0o604)
        old_inode = os.stat(self.path("frames")).st_ino

        def umask():
            os.umask(0o027)

        self.assertEqual(self.frame_to(self.path("frames"), preexec=umask), (OK, b"", ""))
        self.assertEqual(self.read("frames"), frames_of(2, b"abc"))
        status = os.stat(self.path("frames"))
        self.assertNotEqual(status.st_ino, old_inode)  # replaced whole, not written over
        self.assertEqual(stat.S_IMODE(status.st_mode), 0o604)
        self.assert_no_temporary()

    def test_follows_a_symlink_and_replaces_its_target_in_the_target_folder(self):
        os.mkdir(self.path("real"))
        self.write("real/frames", b"old")
        os.symlink("real/frames", self.path("link"))
        os.symlink("link", self.path("link to link"))
        os.symlink("real/new", self.path("dangling"))
        for link, target in [("link to link", "real/frames"), ("dangling", "real/new")]:
            with self.subTest(link):
                self.assertEqual(self.frame_to(self.path(link)), (OK, b"", ""))
                self.assertTrue(os.path.islink(self.path(link)))
                self.assertEqual(self.read(target), frames_of(2, b"abc"))
                self.assert_no_temporary()
                self.assert_no_temporary(self.path("real"))

    def test_writes_devices_fifos_and_descriptors_in_place(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        received = []

        def read_fifo():
            with open(fifo, "rb") as data:
                received.append(data.read())

        reader = threading.Thread(target=read_fifo)
        reader.start()
        self.assertEqual(self.frame_to(fifo), (OK, b"", ""))
        reader.join(timeout=30)
        self.assertEqual(received, [frames_of(2, b"abc")])
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))

        self.assertEqual(self.frame_to("/dev/null"), (OK, b"", ""))
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))

        # Written through the descriptor the shell opened: appended to a log, not replaced.
        for path in ["/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"]:
            with self.subTest(path):
                self.write("log", b"earlier lines\n")
                with open(self.path("log"), "ab") as log:
                    self.assertEqual(self.frame_to(path, stdout=log), (OK, None, ""))
                self.assertEqual(self.read("log"), b"earlier lines\n" + frames_of(2, b"abc"))
        self.assert_no_temporary()

    def test_a_signal_removes_the_temporary_and_keeps_the_old_file(self):
        # Every signal that ends a process by default, the interrupts first; not the faults a
        # sanitizer takes for its own (SIGSEGV, SIGBUS, SIGFPE, SIGILL).
        ending = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
                  signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF, signal.SIGXCPU,
                  signal.SIGPWR, signal.SIGSTKFLT, signal.SIGABRT, signal.SIGTRAP, signal.SIGSYS,
                  signal.SIGRTMIN, signal.SIGRTMAX]

        def no_core():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

        for number in ending:
            with self.subTest(signal.Signals(number).name):
                self.write("frames", b"old frames")
                process = subprocess.Popen(
                    [ZOL_TILE, "frame", "--tile", "1", "-", "-o", self.path("frames")],
                    stdin=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=no_core)
                # More than a block, so that frames are written, and the input left open.
                process.stdin.write(image_of(BLOCK + 100))
                process.stdin.flush()
                self.wait_for_temporary()
                process.send_signal(number)
                self.assertEqual(process.wait(timeout=30), -number)
                process.stdin.close()
                process.stderr.close()
                self.assertEqual(self.read("frames"), b"old frames")
                self.assert_no_temporary()

    def test_a_signal_ignored_from_the_start_stays_ignored(self):
        process = subprocess.Popen([ZOL_TILE, "frame", "--tile", "1", "-", "-o", self.path("out")],
                                   stdin=subprocess.PIPE,
                                   preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        self.wait_for_temporary()
        process.send_signal(signal.SIGHUP)
        process.stdin.write(b"abc")
        process.stdin.close()
        self.assertEqual(process.wait(timeout=30), 0)
        self.assertEqual(self.read("out"), frames_of(1, b"abc"))


class OwnOutput(Scratch):
    """An output written in place into the file the command reads, as `-o - >> IMAGE` has it,
    would be read back without end: it is refused, as cat refuses it."""

    def test_refuses_to_read_what_it_writes(self):
        image = self.write("e.img", image_of(3000))
        frames = self.write("e.frames", frames_of(4, image_of(3000)))
        cases = [
            (["frame", "--tile", "1", image, "-o", "-"], image, None, image),
            (["frame", "--tile", "1", image, "-o", "/dev/stdout"], image, None, image),
            (["frame", "--tile", "1", "-", "-o", "-"], image, image, "-"),
            (["unframe", frames, "-o", "-"], frames, None, frames),
            (["inspect", "--frames", frames], frames, None, frames),
        ]

        def guarded():  # what it writes before it stops, if it does not refuse
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

        for arguments, appended, stdin, named in cases:
            with self.subTest(arguments=arguments):
                before = self.read(os.path.basename(appended))
                with open(appended, "ab") as out, open(stdin or os.devnull, "rb") as into:
                    status, _, err = run(*arguments, stdin=into, stdout=out, preexec=guarded)
                self.assertEqual(status, TROUBLE, err)
                self.assertEqual(err, f'zol-tile {arguments[0]}: "{named}": input file is output '
                                 "file\n")
                self.assertEqual(self.read(os.path.basename(appended)), before)

    def test_replacing_its_own_input_is_no_such_case(self):
        image = self.write("e.img", image_of(3000))
        self.assertEqual(run("frame", "--tile", "1", image, "-o", image), (OK, b"", ""))
        self.assertEqual(self.read("e.img"), frames_of(1, image_of(3000)))


# An ordinary user for the rights table, when the tests run as root (as CI does): nobody, with a
# group of its own besides its primary one. As an ordinary user the tests run as that user, with
# a supplementary group if it has one.
NOBODY, NOGROUP, OTHER_GROUP = 65534, 65534, 4242


def as_user(umask, command):
    """`command` run with `umask`, as the ordinary user of the rights table."""
    with_umask = ["sh", "-c", f'umask {umask:03o} && exec "$@"', "sh", *command]
    if os.geteuid() != 0:
        return with_umask
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOGROUP}", f"--groups={OTHER_GROUP}", "--",
            *with_umask]


def user_ids():
    """(uid, primary gid, another group of the user's or None) of that user."""
    if os.geteuid() == 0:
        return NOBODY, NOGROUP, OTHER_GROUP
    others = [group for group in os.getgroups() if group != os.getegid()]
    return os.geteuid(), os.getegid(), others[0] if others else None


class Rights(Scratch):
    """A file zol-tile writes gets the rights cp gives the file it writes: each row is run through
    cp as well (and sed -i, where it writes the file), and all must agree with the row."""

    def setUp(self):
        super().setUp()
        self.uid, self.gid, self.other_gid = user_ids()
        os.chown(self.folder, self.uid, self.gid)
        # Its own copy of the command, which that user can surely run wherever the build lies.
        self.tool = self.path("zol-tile")
        shutil.copy(ZOL_TILE, self.tool)
        self.frames = self.write("frames", frames_of(1, b"image"))
        os.chmod(self.frames, 0o644)

    def outcome(self, command, target, umask):
        """(status 0?, mode, uid, gid, the old contents kept?) of `target` after `command`."""
        done = subprocess.run(as_user(umask, command), capture_output=True, timeout=60,
                              check=False)
        if not os.path.exists(target):
            return (done.returncode == 0, None, None, None, False), done
        status = os.stat(target)
        with open(target, "rb") as data:
            kept = data.read() == b"old"
        return (done.returncode == 0, stat.S_IMODE(status.st_mode), status.st_uid,
                status.st_gid, kept), done

    def test_each_row_as_cp_has_it(self):
        # (name, mode of the old file or None for none, its group, the umask, sed -i too?, what the
        # target has after: (written?, mode, group), or "refused")
        rows = [
            ("mode 0600", 0o600, self.gid, 0o022, True, (True, 0o600, self.gid)),
            ("mode 0444", 0o444, self.gid, 0o022, False, "refused"),
            ("another group's file", 0o640, self.other_gid, 0o022, True,
             (True, 0o640, self.other_gid)),
            ("a new file under umask 077", None, None, 0o077, False, (True, 0o600, self.gid)),
        ]
        for name, mode, group, umask, with_sed, expected in rows:
            with self.subTest(name):
                if mode is not None and group is None:
                    self.skipTest("this user belongs to no group but its own")
                targets = {}
                for writer in ["zol-tile", "cp"] + (["sed"] if with_sed else []):
                    target = self.path(f"{writer}, {name}")
                    if mode is not None:
                        self.write(f"{writer}, {name}", b"old")
                        os.chown(target, self.uid, group)
                        os.chmod(target, mode)
                    targets[writer] = target
                command = {
                    "zol-tile": [self.tool, "unframe", self.frames, "-o", targets["zol-tile"]],
                    "cp": ["cp", self.frames, targets["cp"]],
                    "sed": ["sed", "-i", "s/old/new/", targets.get("sed", "")],
                }
                results = {writer: self.outcome(command[writer], target, umask)
                           for writer, target in targets.items()}
                if expected == "refused":
                    want = (False, mode, self.uid, group, True)
                else:
                    written, want_mode, want_group = expected
                    want = (written, want_mode, self.uid, want_group, False)
                for writer, (got, done) in results.items():
                    self.assertEqual(got, want, f"{writer}: {done.stderr!r}")
                _, done = results["zol-tile"]
                if expected == "refused":
                    self.assertEqual(done.returncode, TROUBLE)
                    self.assertEqual(done.stderr.count(b"\n"), 1, done.stderr)
                    self.assertIn(b'"open output", source: OsError { number: 13, message: '
                                  b'"Permission denied"', done.stderr)
                self.assert_no_temporary()

    def test_a_group_it_cannot_keep_gets_no_more_than_the_others_had(self):
        if os.geteuid() != 0:
            self.skipTest("only a privileged user may give a file a group its writer is not in")
        target = self.write("shared", b"old")
        os.chown(target, self.uid, 4343)  # a group the writer is not in
        os.chmod(target, 0o2664)
        done = subprocess.run(as_user(0o022, [self.tool, "unframe", self.frames, "-o", target]),
                              capture_output=True, timeout=60, check=False)
        self.assertEqual((done.returncode, done.stderr), (OK, b""))
        status = os.stat(target)
        # The writer's own group instead, with the others' read only, and no set-group-ID.
        self.assertEqual((status.st_gid, stat.S_IMODE(status.st_mode)), (self.gid, 0o644))

    def test_a_privileged_user_keeps_another_users_file_theirs(self):
        if os.geteuid() != 0:
            self.skipTest("only a privileged user may give a file to another")
        target = self.write("theirs", b"old")
        os.chown(target, NOBODY, OTHER_GROUP)
        os.chmod(target, 0o4750)  # set-user-ID too: kept with its owner
        self.assertEqual(run("unframe", self.frames, "-o", target), (OK, b"", ""))
        status = os.stat(target)
        self.assertEqual((status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)),
                         (NOBODY, OTHER_GROUP, 0o4750))


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The shared reader of files that are still being written hands over only
complete lines: a line its writer has not ended is the next read's."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import parse_record, read_lines, read_text  # noqa: E402


class CompleteLinesTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.path = os.path.join(folder.name, "growing.txt")

    def append(self, data):
        with open(self.path, "ab") as stream:
            stream.write(data)

    def test_a_line_being_written_waits_for_its_newline(self):
        cases = [
            # (bytes written so far, lines a reader gets)
            (b"", []),
            (b"first", []),
            (b"\n", ["first"]),
            (b"second line\nthi", ["first", "second line"]),
            (b"rd\n\n", ["first", "second line", "third", ""]),
            # A character cut between its bytes is not mangled either.
            ("caf\u00e9".encode()[:-1], ["first", "second line", "third", ""]),
            ("caf\u00e9".encode()[-1:] + b"\r\n", ["first", "second line", "third", "",
                                                  "caf\u00e9\r"]),
        ]
        for written, lines in cases:
            self.append(written)
            self.assertEqual(read_lines(self.path), lines, written)
            self.assertEqual(read_text(self.path), "".join(line + "\n" for line in lines))

    def test_a_missing_file_has_no_lines(self):
        self.assertEqual(read_lines(self.path), [])
        self.assertEqual(read_text(self.path), "")

    def test_a_record_cut_inside_a_number_keeps_the_package_for_the_next_read(self):
        self.append(b"connect 5\ndata 10 52 1 U 1 2 3 4 5 6\ndata 20 52 1 U 1 2 3 4 5 -")
        _, packages, events = parse_record(self.path)
        self.assertEqual([(p.arrival_ns, p.values) for p in packages],
                         [(10, (1.0, 2.0, 3.0, 4.0, 5.0, 6.0))])
        self.assertEqual(events, [("connect", 5)])
        self.append(b"6.5\n")
        self.assertEqual([p.values for p in parse_record(self.path)[1]],
                         [(1.0, 2.0, 3.0, 4.0, 5.0, 6.0), (1.0, 2.0, 3.0, 4.0, 5.0, -6.5)])

    def test_a_complete_but_short_data_line_is_the_double_s_fault(self):
        self.append(b"data 10 52 1 U 1 2 3\n")
        with self.assertRaises(AssertionError):
            parse_record(self.path)


if __name__ == "__main__":
    unittest.main(verbosity=2)

#!/usr/bin/env python3
"""The reference's list check (docs/doxygen_filter.py --check): comment lines that Doxygen's Markdown
would turn into a list in the middle of a sentence are named with their line; lists a comment
introduces pass."""
import os
import subprocess
import sys
import tempfile
import unittest

FILTER = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'docs', 'doxygen_filter.py')

# Each case: a header body (inside a class) and the lines the check must name (1-based, in the
# whole file below; the class opens on line 3, so the body's first line is line 4).
CASES = [
    ('a number wrapped to the start of a line',
     ['    // Does nothing for a length over', '    // 8912.', '    void A();'], [5]),
    ('a bullet wrapped to the start of a line',
     ['    // The count, or', '    // - 1 when there is none.', '    int B();'], [5]),
    ('a return value right after the first sentence of two lines',
     ['    // Asks the thread to stop; with wait, waits for', '    // it to end. 1.', '    int C();'], [5]),
    ('the continuation of a member comment',
     ['    int d;  // The count. It is at most', '            // 8912.'], [5]),
    ('one-line comments stay whole in the brief',
     ['    // Records the priority. 1.', '    int E();', '    int f;  // Bytes held. 1.'], []),
    ('numbers inside a line',
     ['    // Bytes 1. to 4. are the header; 1 on success, 0 on failure. A length over',
     '    // 8912 bytes is refused.', '    int G();'], []),
    ('a list after a line ending in a colon, items with their continuations',
     ['    // What it returns:', '    //   1. the count,', '    //      at most 8912;', '    //   2. or -1.',
      '    // Thread-safe.', '    int H();'], []),
    ('a list after a blank comment line',
     ['    // The steps.', '    //', '    // - connect', '    // - send', '    void I();'], []),
    ('a list that a sentence ended is not started again by a later line',
     ['    // Returns:', '    // - 0 on failure', '    // which never happens', '    // - 1 otherwise', '    int J();'],
     [7]),
    ('a section note above a blank line is not documentation',
     ['    // Getters', '    // 1. not read by Doxygen', '', '    int K();'], []),
]


def header(body):
    return '\n'.join(['// k7Probe: a class of the check.', '#pragma once', 'class k7Probe {', *body, '};', ''])


class ListCheck(unittest.TestCase):
    def run_check(self, *texts):
        with tempfile.TemporaryDirectory() as directory:
            paths = []
            for index, text in enumerate(texts):
                paths.append(os.path.join(directory, 'probe%d.h' % index))
                with open(paths[-1], 'w', encoding='utf-8') as f:
                    f.write(text)
            result = subprocess.run([sys.executable, FILTER, '--check', *paths], capture_output=True, text=True,
                                    timeout=60)
            return result, paths

    def test_cases(self):
        for name, body, lines in CASES:
            with self.subTest(name):
                result, (path,) = self.run_check(header(body))
                named = sorted(int(line.split(':')[1]) for line in result.stderr.splitlines() if line)
                self.assertEqual(named, lines, result.stderr)
                self.assertEqual(result.returncode, 1 if lines else 0, result.stderr)
                for line in result.stderr.splitlines():
                    self.assertTrue(line.startswith(path + ':'), line)

    def test_every_file_is_checked(self):
        good = header(['    // Fine.', '    void A();'])
        bad = header(['    // Over', '    // 8912.', '    void A();'])
        result, paths = self.run_check(good, bad, good)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.splitlines()[0].split(':')[:2], [paths[1], '5'], result.stderr)
        self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)


if __name__ == '__main__':
    unittest.main()

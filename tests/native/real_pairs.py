#!/usr/bin/env python2.7
"""Real annotation pairs (other projects' data, read where they are) merged
by both probes: byte for byte the same output, the same stdout, exit
status, report and dump, and the inputs untouched.  The commands built with
and without the equivalents, when CORVANE_COMMAND and CORVANE_COMMAND_HOST
name them, are compared the same way.  One pair holds a broken document:
whatever happens there must happen alike.

    real_pairs.py --probe P --probe-host H [--pairs DIR] [unittest arguments]

DIR defaults to ../shared/voc-real beside the project; without it the
suite is skipped, and says so to CTest by its exit status.
"""
import argparse
import os
import shutil
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
import probes

HERE = os.path.dirname(os.path.abspath(__file__))
PROBE = PROBE_HOST = None
PAIRS = os.path.join(HERE, os.pardir, os.pardir, os.pardir, "shared", "voc-real")
SKIPPED = 77  # the exit status CTest shows as skipped (SKIP_RETURN_CODE)


def pair_names():
    if not os.path.isdir(PAIRS):
        return []
    return sorted(n for n in os.listdir(PAIRS)
                  if os.path.isdir(os.path.join(PAIRS, n, "a")) and
                  os.path.isdir(os.path.join(PAIRS, n, "b")))


class RealPair(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="corvane-real-pairs-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def run_side(self, side, program, pair, dump):
        cwd = os.path.join(self.dir, side)
        os.mkdir(cwd)
        roots = [os.path.abspath(os.path.join(PAIRS, pair, d)) for d in ("a", "b")]
        result = probes.run(program, roots + ["out"], cwd,
                            dump=os.path.join(self.dir, side + ".dump") if dump else None)
        return result, probes.scan(os.path.join(cwd, "out"))

    def compare(self, pair, program, program_host, dump):
        before = dict((d, probes.scan(os.path.join(PAIRS, pair, d))) for d in ("a", "b"))
        native, native_tree = self.run_side("native", program, pair, dump)
        host, host_tree = self.run_side("host", program_host, pair, dump)
        differences = probes.run_differences(native, host)
        differences += probes.tree_differences("output", native_tree, host_tree)
        for d in ("a", "b"):
            differences += probes.tree_differences(
                "input %s after the runs:" % d, probes.scan(os.path.join(PAIRS, pair, d)),
                before[d])
        self.assertEqual(differences, [], "\n".join(differences))
        self.assertTrue(native_tree, "nothing written")

    def check(self, pair):
        self.compare(pair, PROBE, PROBE_HOST, dump=True)
        commands = os.environ.get("CORVANE_COMMAND"), os.environ.get("CORVANE_COMMAND_HOST")
        if all(commands):
            shutil.rmtree(os.path.join(self.dir, "native"))
            shutil.rmtree(os.path.join(self.dir, "host"))
            self.compare(pair, commands[0], commands[1], dump=False)


def add_cases():
    for name in pair_names():
        def test(self, name=name):
            self.check(name)
        test.__name__ = "test_" + name.replace("-", "_")
        setattr(RealPair, test.__name__, test)


if __name__ == "__main__":
    PROBE, PROBE_HOST, rest = probes.arguments()
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--pairs", default=PAIRS)
    known, rest = parser.parse_known_args(rest)
    PAIRS = os.path.abspath(known.pairs)
    if not pair_names():
        print("skipped: no real pairs at " + PAIRS)
        sys.exit(SKIPPED)
    add_cases()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)

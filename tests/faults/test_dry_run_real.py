# The dry run on every published pair of real datasets, used where they lie
# (../shared/voc-real beside the project, or CORVANE_VOC_REAL): the promise
# kept, and the notes the merges of two of them call for.  Without them the
# suite is skipped, and says so to CTest by its exit status.
#
# Usage: python2.7 test_dry_run_real.py CORVANE_COMMAND [unittest arguments]
import os
import sys

sys.dont_write_bytecode = True  # no .pyc beside the sources
import harness


def real_datasets():
    configured = os.environ.get("CORVANE_VOC_REAL")
    here = os.path.dirname(os.path.abspath(__file__))
    return configured or os.path.join(here, "..", "..", "..", "shared", "voc-real")


class RealDatasetsTest(harness.DryRunCase):
    """Every published pair, used where it lies: the promise, and the notes
    the merges of two of them call for."""

    timeout = 120

    def test_every_pair(self):
        pairs = sorted(p for p in os.listdir(real_datasets())
                       if os.path.isdir(os.path.join(real_datasets(), p, "a")))
        for name in pairs:
            roots = [os.path.join(real_datasets(), name, side) for side in ("a", "b")]
            out = self.path(name)
            dry = harness.Running(["-n"] + roots + [out], cwd=self.dir,
                                  timeout=self.timeout).finish(self)
            self.assertFalse(os.path.lexists(out))
            real = harness.Running(roots + [out], cwd=self.dir, timeout=self.timeout).finish(self)
            self.assert_promise_kept(dry, real)
            notes = [l for l in dry.stderr.splitlines() if l.startswith("corvane: note: '")]
            if name == "digits-vs-usascii-decl":
                self.assertIn("notes: 134 images differ, 0 repeated objects, "
                              "212 boxes outside the image, ", dry.stderr)
            if name == "voc2012-original-vs-labelimg-relabel":
                repeats = [l for l in notes if " repeats one of " in l]
                self.assertEqual(len(repeats), 70)
                self.assertEqual(len(set(l.split("'")[1] for l in repeats)), 21)


if __name__ == "__main__":
    if not os.path.isdir(real_datasets()):
        print("skipped: no real datasets at " + real_datasets())
        sys.exit(harness.SKIPPED)
    harness.main()

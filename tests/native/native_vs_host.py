#!/usr/bin/env python2.7
# -*- coding: utf-8 -*-
"""Randomized differential test: the native equivalents against the
interpreter's own operations.

Each seed makes a small dataset pair (a few names, several in both inputs
so that merges happen, some copied only) from the document generator in
documents.py, with now and then a fault: a missing image, a directory or a
named pipe in place of a file, an unreadable file (not as root), a dangling
link, an output file already there with other permission bits, a source
image with unusual ones, a lower or higher recursion limit set before the
run, roots spelt with trailing slashes or a leading "./".  Each probe gets
its own identical fresh copy of the pair, and the two runs are compared on
the exit status, stdout, the exception line, the statement entry of the
report, the whole report, the output tree byte for byte with permission
bits, the inputs (which must come out as they went in) and the dump of the
merge's values.

    native_vs_host.py --probe P --probe-host H [--seeds N] [--first-seed S] [--jobs J]
    native_vs_host.py --probe P --probe-host H --seed S [--keep]   # replay one

A failing seed is printed with its differences and the command that
replays it; the exit status is 1 when any seed failed.
"""
from __future__ import print_function

import argparse
import collections
import os
import random
import shutil
import sys
import tempfile
import threading
import traceback

sys.dont_write_bytecode = True  # nothing compiled beside the sources
import documents
import probes

AS_ROOT = os.geteuid() == 0
REPLACING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "replacing")
IMAGE_MODES = [0o644] * 6 + [0o600, 0o755, 0o700, 0o640, 0o444, 0o604, 0o666, 0o4755]
OUTPUT_MODES = [0o600, 0o755, 0o444, 0o640, 0o000, 0o666]
# Prefixes a caller may register (ns0, ns1, ... are the writer's own): on 3
# one past ASCII too, which 3's writer spells with character references.
NAMESPACE_PREFIXES = [u"p", u"q", u"xs", u"dc", u"html", u"v"] + \
    ([u"l\u00e9"] if sys.version_info[0] >= 3 else [])


def chance(rng, p):
    return rng.random() < p


def remove(path):
    """Takes away whatever an earlier fault put at path."""
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)


def image_bytes(rng):
    size = rng.choice([0, 1, 170, 4096, 5000]) if not chance(rng, 0.05) else \
        rng.randint(64 * 1024, 300 * 1024)
    block = bytes(bytearray(rng.randint(0, 255) for _ in range(min(size, 512))))
    return (block * (size // 512 + 1))[:size]


def entry_names(rng):
    """(names in both, first only, second only)."""
    pool = ["n%d.xml" % i for i in range(12)] + [
        "a.b.xml", "noext", ".hidden", "UPPER.XML", "caf\xc3\xa9.xml", "sp ace.xml",
        "{}.xml", "...", "x.", "..b.xml", "a..xml", ".x.xml", "\xff\xfe.xml"]
    rng.shuffle(pool)
    both = rng.randint(1, 4)
    first = rng.randint(0, 2)
    second = rng.randint(0, 2)
    return pool[:both], pool[both:both + first], pool[both + first:both + first + second]


def stem(name):
    return os.path.splitext(name)[0]


def generate(rng, root):
    """Writes root/a, root/b and maybe root/out; returns a list of the faults
    put in, for the report."""
    both, first_only, second_only = entry_names(rng)
    faults = []
    # At most one malformed document, so that the runs that go on past the
    # merges are many.
    malformed = (rng.choice("ab"), rng.choice(both)) if chance(rng, 0.3) else None
    for side, names in (("a", both + first_only), ("b", both + second_only)):
        for sub in ("Annotations", "JPEGImages"):
            os.makedirs(os.path.join(root, side, sub))
        for name in names:
            merged = name in both
            probes.write(os.path.join(root, side, "Annotations", name),
                  documents.document(rng, malformed == (side, name)))
            if side == "a" or not merged or chance(rng, 0.3):
                probes.write(os.path.join(root, side, "JPEGImages", stem(name) + ".jpg"),
                      image_bytes(rng), rng.choice(IMAGE_MODES))

    def pick(side, names):
        name = rng.choice(names)
        return name, os.path.join(root, side, "Annotations", name), \
            os.path.join(root, side, "JPEGImages", stem(name) + ".jpg")

    first = both + first_only
    second = second_only
    handled = [("a", first)] + ([("b", second)] if second else [])
    if chance(rng, 0.08):
        side, names = rng.choice(handled)
        name, _, image = pick(side, names)
        remove(image)
        faults.append("missing image %s/%s" % (side, name))
    if chance(rng, 0.05):
        side, names = rng.choice(handled)
        name, annotation, _ = pick(side, names)
        remove(annotation)
        os.mkdir(annotation)
        faults.append("directory annotation %s/%s" % (side, name))
    if chance(rng, 0.03):
        side, names = rng.choice(handled)
        name, _, image = pick(side, names)
        remove(image)
        os.mkdir(image)
        faults.append("directory image %s/%s" % (side, name))
    if chance(rng, 0.03):
        side, names = rng.choice(handled)
        name, annotation, image = pick(side, names)
        # Never an annotation that a merge would parse: that open would wait.
        path = annotation if name not in both and chance(rng, 0.5) else image
        remove(path)
        os.mkfifo(path)
        faults.append("named pipe %s" % os.path.relpath(path, root))
    if chance(rng, 0.03):
        side, names = rng.choice(handled)
        name, _, image = pick(side, names)
        remove(image)
        os.symlink("nowhere.jpg", image)
        faults.append("dangling link %s/%s" % (side, name))
    if chance(rng, 0.04) and len(first) > 1:
        name, annotation, _ = pick("a", first)
        other = rng.choice([n for n in first if n != name])
        remove(annotation)
        os.symlink(other, annotation)
        faults.append("link a/%s -> %s" % (name, other))
    if not AS_ROOT and chance(rng, 0.04):
        side, names = rng.choice(handled)
        name, annotation, image = pick(side, names)
        path = rng.choice([annotation, image])
        if os.path.isfile(path):
            os.chmod(path, 0)
            faults.append("unreadable %s" % os.path.relpath(path, root))
    if chance(rng, 0.25):
        faults.extend(existing_output(rng, root, both, first_only, second_only))
    return faults


def existing_output(rng, root, both, first_only, second_only):
    """An output from an earlier run: files of the same names, with other
    permission bits, to be replaced; now and then a directory or a named
    pipe where a copy would go."""
    out = os.path.join(root, "out")
    for sub in ("Annotations", "JPEGImages"):
        os.makedirs(os.path.join(out, sub))
    faults = []
    names = both + first_only + second_only
    for name in rng.sample(names, min(len(names), rng.randint(1, 2))):
        for path in (os.path.join(out, "Annotations", name),
                     os.path.join(out, "JPEGImages", stem(name) + ".jpg")):
            roll = rng.random()
            if roll < 0.5:
                mode = rng.choice(OUTPUT_MODES)
                probes.write(path, "earlier run\n" * rng.randint(0, 3000), mode)
                faults.append("existing %s mode %04o" % (os.path.relpath(path, root), mode))
            elif roll < 0.6:
                os.mkdir(path)
                faults.append("directory at %s" % os.path.relpath(path, root))
            elif roll < 0.65 and not (name in both and path.endswith(name)):
                os.mkfifo(path)  # (a merged write would wait on it)
                faults.append("named pipe at %s" % os.path.relpath(path, root))
    return faults


# --- one seed -------------------------------------------------------------------

def check(seed, probe, probe_host, scratch, keep):
    """(differences, outcome, faults) of one seed."""
    rng = random.Random(seed)
    base = tempfile.mkdtemp(prefix="seed%d-" % seed, dir=scratch)
    try:
        source = os.path.join(base, "source")
        os.mkdir(source)
        faults = generate(rng, source)
        before = dict((side, probes.scan(os.path.join(source, side))) for side in ("a", "b"))
        replacements = []
        if chance(rng, 0.1):
            # A caller's own recursion limit, in force before the run starts:
            # the writer's reach is what it leaves.
            limit = rng.choice([200, 400, 700, 1500, 3000])
            replacements.append("recursion:%d" % limit)
            faults.append("recursion limit %d" % limit)
        if chance(rng, 0.15):
            # A prefix of the caller's own for a namespace the documents use
            # (or one the writer knows by another).
            prefix = rng.choice(NAMESPACE_PREFIXES)
            uri = rng.choice(documents.WELL_KNOWN_URIS + [u for u in documents.OTHER_URIS
                                                          if "%" not in u])
            item = u"namespace:%s=%s" % (prefix, uri)
            replacements.append(item if sys.version_info[0] >= 3 else item.encode("utf-8"))
            faults.append("registered prefix %r" % prefix)
        env = {}
        if replacements:
            env = {"PYTHONPATH": REPLACING, "CORVANE_REPLACE": " ".join(replacements),
                   "CORVANE_CALL_LOG": os.path.join(base, "calls.log")}
        # The roots as a user may spell them.
        roots = [rng.choice([d, d, d, d + "/", "./" + d, d + "//", d + "/."])
                 for d in ("a", "b", "out")]
        results, trees, differences = {}, {}, []
        for side, program in (("native", probe), ("host", probe_host)):
            probes.copy_tree(source, os.path.join(base, side))
            cwd = os.path.join(base, side)
            results[side] = probes.run(program, roots, cwd,
                                       dump=os.path.join(base, side + ".dump"), env=env)
            trees[side] = probes.scan(os.path.join(cwd, "out"))
            for dataset in ("a", "b"):
                after = probes.scan(os.path.join(cwd, dataset))
                differences.extend(probes.tree_differences(
                    "%s changed input %s:" % (side, dataset), after, before[dataset]))
        differences.extend(probes.run_differences(results["native"], results["host"]))
        differences.extend(probes.tree_differences("output", trees["native"], trees["host"]))
        host = results["host"]
        entry = host.statement_entry()
        outcome = "exit 0" if host.returncode == 0 else "line %s %s" % (
            entry[1] if entry else "?", host.exception_line().split(":")[0])
        return differences, outcome, faults
    finally:
        if keep:
            print("kept in", base)
        else:
            probes.make_writable(base)
            shutil.rmtree(base, True)


def main():
    probe, probe_host, rest = probes.arguments()
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seeds", type=int, default=300)
    parser.add_argument("--first-seed", type=int, default=0)
    parser.add_argument("--seed", type=int, help="run this one seed only")
    parser.add_argument("--keep", action="store_true", help="keep the seed's directory")
    parser.add_argument("--jobs", type=int, default=2)
    options = parser.parse_args(rest)
    seeds = [options.seed] if options.seed is not None else \
        range(options.first_seed, options.first_seed + options.seeds)

    scratch = tempfile.mkdtemp(prefix="corvane-native-")
    outcomes = collections.Counter()
    failed = []
    lock = threading.Lock()
    pending = list(reversed(seeds))

    def worker():
        while True:
            with lock:
                if not pending:
                    return
                seed = pending.pop()
            try:
                differences, outcome, faults = check(seed, probe, probe_host, scratch,
                                                     options.keep)
            except Exception:
                differences, outcome, faults = [traceback.format_exc()], "no outcome", []
            with lock:
                outcomes[outcome] += 1
                if differences:
                    failed.append(seed)
                    print("seed %d differs (faults: %s):" % (seed, ", ".join(faults) or "none"))
                    for line in differences:
                        print("  " + line)
                    print("  replay: %s %s --probe %s --probe-host %s --seed %d --keep" % (
                        sys.executable, os.path.abspath(__file__), probe, probe_host, seed))
                    sys.stdout.flush()

    threads = [threading.Thread(target=worker) for _ in range(max(1, options.jobs))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if not options.keep:
        shutil.rmtree(scratch, True)

    print("outcomes of the host side:")
    for outcome, count in sorted(outcomes.items(), key=lambda item: -item[1]):
        print("  %5d  %s" % (count, outcome))
    print("%d of %d seeds differ%s" % (len(failed), len(seeds),
                                        (": " + " ".join(map(str, sorted(failed))))
                                        if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

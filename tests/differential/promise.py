#!/usr/bin/env python3
# -*- coding: utf-8 -*-
"""Randomized test of the dry run's promise.

Each seed generates the same pair of datasets and output twice, with the
generator of the randomized differential test, in two directories.  The dry
run `corvane -n` runs on the first, which must come out exactly as it went
in (nothing created, nothing changed, not even the output root); the run
then runs on the second.  Then:

- no problem foreseen: the run exits 0 with the same stdout and nothing on
  stderr;
- problems foreseen: the run exits 1 and stops at the first problem's
  statement line and entry with the same exception line, and what it printed
  is the start of the dry run's stdout.

    promise.py --corvane PATH [--seeds N] [--first-seed S] [--splits]
    promise.py --corvane PATH --seed S --keep      # replay one seed

Both runs are given the options the seed draws (differential's
DRAWN_OPTIONS).  With -k, names the dry run foresees failing are the names
whose failures the run goes on past, line for line; with --drop-repeats
both runs write a report (if no other is drawn), whose dropped records must
be the same, or the run's the start of the dry run's when it stopped; with
renames both write a report too, and a completed run's rename records,
counts, names written renamed, split lists and lines on stderr must be
those the dry run foresaw, and no annotation it wrote keeps a class renamed
away.

With --splits both runs are given --splits, and each layout also gets
split lists in its inputs, and lists, links and files in the way in its
output's ImageSets/Main.  Some layouts also get --report FILE, placed
beside the datasets, in an input, among the outputs or through a link to
one of those; a refused report must be refused alike by both, and the run
must leave the inputs as they were.

Run it with the interpreter the command embeds, 2.7 or 3.
"""

from __future__ import print_function

import argparse
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import differential  # noqa: E402  (the generator)
from trees import snapshot  # noqa: E402  (on the path differential puts it)

STOPPED = re.compile(r"corvane: stopped at (?:entry (.*?), )?line (\d+)(?:: (.*))?$")
SUMMARY = re.compile(r"corvane: dry run: \d+ names?, .*; (\d+) problems?; ")
FAILED = re.compile(r"corvane: (\d+) of \d+ names? failed(; no split list written)?$")


def perturb(rng, base, roots):
    """Layouts the generator does not make and the run's effects make
    interesting: named pipes among the inputs, links in the output to
    nothing or to elsewhere, an output root given with a trailing slash or
    as a link to nothing.  The same rng makes the same changes in both
    copies.  Returns the roots to give."""
    def entries(directory):
        return sorted(os.listdir(directory)) if os.path.isdir(directory) else []

    changes = []
    for root in roots[:2]:
        for sub in ('Annotations', 'JPEGImages'):
            directory = os.path.join(root, sub)
            for name in entries(directory):
                path = os.path.join(directory, name)
                if rng.random() < 0.01 and os.path.isfile(path):
                    os.remove(path)
                    os.mkfifo(path)
                    changes.append('fifo')
    to = roots[2]
    for sub in ('Annotations', 'JPEGImages'):
        directory = os.path.join(to, sub)
        if os.path.islink(directory) or not os.path.isdir(directory):
            continue
        for name in entries(directory):
            path = os.path.join(directory, name)
            if rng.random() < 0.05 and os.path.isfile(path):
                os.remove(path)
                target = rng.choice(['missing-%d' % rng.randrange(9),
                                     os.path.join(base, 'elsewhere-%d' % rng.randrange(9))])
                os.symlink(target, path)
                changes.append('output link')
    if not os.path.lexists(to) and os.path.isdir(os.path.dirname(to)) and rng.random() < 0.05:
        os.symlink(os.path.join(base, 'nowhere'), to)
    if rng.random() < 0.1:
        roots = roots[:2] + [to + '/']
    return roots


def digest(content):
    return hashlib.sha1(content).hexdigest()


SPLITS = ['train', 'val', 'test', 'trainval', 'train_aug']


def add_lists(rng, base, roots):
    """Split lists for --splits: per-input lists of ids, some without an
    annotation, with CRLF and blank lines, per-class lists; in the way of
    the output's lists, directories, files, links to the inputs' lists or
    list directories, and links to nothing.  Made by the same rng in both
    copies."""
    changes = []
    made = []
    for root in roots[:2]:
        xml_dir = os.path.join(root, 'Annotations')
        if not os.path.isdir(root) or rng.random() < 0.3:
            continue
        main = os.path.join(root, 'ImageSets', 'Main')
        os.makedirs(main)
        names = sorted(os.listdir(xml_dir)) if os.path.isdir(xml_dir) else []
        ids = [os.path.splitext(n)[0] for n in names] + ['gone-%d' % rng.randrange(5)]
        for split in rng.sample(SPLITS, rng.randrange(len(SPLITS) + 1)):
            chosen = [i for i in ids if rng.random() < 0.6]
            end = rng.choice(['\n', '\r\n'])
            text = ''.join(i + end + ('\n' if rng.random() < 0.1 else '') for i in chosen)
            path = os.path.join(main, split + '.txt')
            kind = rng.random()
            if kind < 0.03:
                os.mkdir(path)
                changes.append('input list is a directory')
            elif kind < 0.06:
                os.mkfifo(path)
                changes.append('input list is a named pipe')
            else:
                with open(path, 'wb') as f:
                    f.write(differential.path_bytes(text))
                made.append(path)
            if rng.random() < 0.3:
                for label in rng.sample(['dog', 'Dog', 'cat'], rng.randrange(1, 3)):
                    with open(os.path.join(main, '%s_%s.txt' % (label, split)), 'wb') as f:
                        f.write(differential.path_bytes(
                            ''.join('%s %s\n' % (i, rng.choice(['1', '-1', ' 0'])) for i in chosen)))
    out = roots[2].rstrip('/')
    if not os.path.isdir(out) or os.path.islink(out) or rng.random() < 0.5:
        return changes
    sets = os.path.join(out, 'ImageSets')
    if os.path.lexists(sets):  # the output root is an input, with its lists
        return changes
    kind = rng.random()
    if kind < 0.05:
        with open(sets, 'wb') as f:
            f.write(b'in the way\n')
        return changes + ['output ImageSets is a file']
    os.mkdir(sets)
    main = os.path.join(sets, 'Main')
    if kind < 0.1 and made:
        os.symlink(os.path.dirname(rng.choice(made)), main)
        return changes + ['output lists directory is an input\'s']
    os.mkdir(main)
    for split in SPLITS:
        path = os.path.join(main, split + '.txt')
        kind = rng.random()
        if kind < 0.05:
            os.mkdir(path)
            changes.append('output list is a directory')
        elif kind < 0.1 and made:
            os.link(rng.choice(made), path)
            changes.append('output list is an input list')
        elif kind < 0.15:
            os.symlink(os.path.join(base, 'nowhere-%d' % rng.randrange(3)), path)
            changes.append('output list links to nothing')
        elif kind < 0.2:
            # Into an input's root, onto the report, onto an output file.
            target = rng.choice([os.path.join(roots[0], 'new-%d.txt' % rng.randrange(3)),
                                 os.path.join(base, 'report.jsonl'),
                                 os.path.join(out, 'Annotations', 'x.xml')])
            os.symlink(os.path.abspath(target), path)
            changes.append('output list links into an input or onto an output')
        elif kind < 0.3:
            with open(path, 'wb') as f:
                f.write(b'earlier\n')
    return changes


def report_place(rng, base, roots):
    """Where --report FILE goes, if anywhere, relative to base: beside the
    datasets mostly, else in an input, among the outputs, through a link to
    one of those, or onto a list of an input's or of the output's."""
    if rng.random() < 0.6:
        return None
    out = roots[2].rstrip('/')
    places = ['report.jsonl', 'report.jsonl',
              os.path.join(roots[0], 'report.jsonl'),
              os.path.join(roots[1], 'Annotations', 'report.jsonl'),
              os.path.join(roots[0], 'ImageSets', 'Main', 'train.txt'),
              os.path.join(out, 'report.jsonl'),
              os.path.join(out, 'Annotations', 'report.jsonl'),
              os.path.join(out, 'ImageSets', 'Main', 'trainval.txt'),
              os.path.join(out, 'ImageSets', 'Main', '..', '..', 'report.jsonl')]
    place = rng.choice(places)
    if rng.random() < 0.2:
        link = os.path.join(base, 'link-%d.jsonl' % rng.randrange(9))
        if not os.path.lexists(link):
            os.symlink(os.path.abspath(os.path.join(base, place)), link)
            return os.path.relpath(link, base)
    return os.path.relpath(os.path.join(base, place), base)


def run(corvane, args, cwd):
    differential.settle_for_readers()
    proc = subprocess.Popen([corvane] + args, cwd=cwd,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    # stdout as bytes; stderr as the text it says.
    if differential.PY3:
        err = err.decode('utf-8', 'surrogateescape')
    return proc.returncode, out, err


def report_records(path, base, kinds=('dropped',)):
    """The report's records of those kinds, with base in their paths as
    '<base>'."""
    if not os.path.isfile(path):
        return []
    with open(path, 'rb') as f:
        text = f.read().decode('utf-8').replace(differential.report_text(base), '<base>')
    return [r for r in map(json.loads, text.splitlines()) if r.get('record') in kinds]


def rename_lines(lines, foreseen):
    """The lines renames end with (renamed nothing, classes made one), the
    dry run's in the run's words."""
    found = []
    for line in lines:
        if foreseen:
            line = line.replace(' would rename nothing: ', ' renamed nothing: ')
            line = line.replace(' would be one class ', ' are one class ')
        if line.startswith('corvane: --rename-class ') and ' renamed nothing: ' in line \
                or line.startswith('corvane: classes ') and ' one class ' in line:
            found.append(line)
    return found


def renames_foreseen(drawn, options, dry_report, run_report, completed):
    """The run's renames against the dry run's: the names written renamed,
    the rename records and counts, the lists written; with --splits no
    per-class list under a class renamed away."""
    problems = []
    dry = report_records(*dry_report, kinds=('name', 'rename', 'classes_joined', 'summary',
                                             'list'))
    run = report_records(*run_report, kinds=('name', 'rename', 'classes_joined', 'totals',
                                             'list'))

    def rewritten(records):
        return [r['name'] for r in records if r['record'] == 'name' and r.get('rewritten')]

    if completed:
        kept = ('rename', 'classes_joined', 'list')
        if [r for r in dry if r['record'] in kept] != [r for r in run if r['record'] in kept]:
            problems.append('the rename and list records differ:')
            problems.extend('  dry: %r' % r for r in dry if r['record'] in kept)
            problems.extend('  run: %r' % r for r in run if r['record'] in kept)
        counts = [dict((k, r.get(k)) for k in ('renamed', 'rewritten'))
                  for r in dry + run if r['record'] in ('summary', 'totals')]
        if len(counts) != 2 or counts[0] != counts[1]:
            problems.append('renamed and rewritten: dry and run %r' % counts)
        if rewritten(dry) != rewritten(run):
            problems.append('written renamed: dry %r, run %r' % (rewritten(dry), rewritten(run)))
    elif rewritten(dry)[:len(rewritten(run))] != rewritten(run):
        problems.append('written renamed: dry %r, run %r' % (rewritten(dry), rewritten(run)))
    if not completed:
        return problems
    # No object written keeps a class renamed away, and with --splits no
    # list is written for one that no object's class strips to.
    news = set(new for _, new in drawn.renames)
    gone = [old for old, _ in drawn.renames if old not in news]
    exact, stripped = set(), set()
    base = run_report[1]
    for path in [f['path'] for r in run if r['record'] == 'name' for f in r['files']
                 if '/Annotations/' in f['path']]:
        try:
            path = path.replace('<base>', base)
            if not differential.PY3:
                path = path.encode('utf-8')
            root = differential.ET.parse(os.path.join(base, path)).getroot()
        except Exception:
            continue  # a name not UTF-8 on 2.7, a copy that never parsed
        for element in root.findall('object'):
            name = element.find('name')
            if name is not None and name.text is not None:
                exact.add(differential.utf8(name.text))
                stripped.add(differential.utf8(name.text.strip(differential.XML_SPACE)))
    for old in gone:
        if old in exact:
            problems.append('an object written keeps the class %r' % old)
        lists = [r['path'] for r in run if r['record'] == 'list']
        prefix = '/' + old.strip(b' \t\r\n').decode('utf-8') + '_'
        if '--splits' in options and old.strip(b' \t\r\n') not in stripped \
                and any(prefix in path for path in lists):
            problems.append('a per-class list of a class renamed away: %r' % lists)
    return problems


def check(seed, corvane, case_sensitive, keep, options=()):
    """The problems found with one seed, and its outcome's label."""
    top = tempfile.mkdtemp(prefix='corvane-promise-%d-' % seed)
    drawn = differential.draw_options(seed)
    options = list(options) + drawn.args
    try:
        bases = [os.path.join(top, 'dry'), os.path.join(top, 'real')]
        roots = []
        for base in bases:
            os.mkdir(base)
            rng = random.Random(seed)
            generated, _ = differential.generate(rng, base, case_sensitive)
            generated = perturb(rng, base, generated)
            differential.write_classes_file(drawn, base)
            if '--splits' in options:
                add_lists(rng, base, generated)
            report = report_place(rng, base, generated)
            if report is None and (drawn.drop_repeats or drawn.renames):
                # The objects each run leaves out, compared below.
                report = 'drops.jsonl'
            if random.Random(seed).random() < 0.5:
                generated = [os.path.relpath(r, base) for r in generated]
            roots.append((['--report', report] if report else []) + generated)
        problems = []

        # The report, which the dry run writes too, and where a link of
        # that name leads.
        reports = set([report, os.path.relpath(
            os.path.realpath(os.path.join(bases[0], report)), bases[0])]) if report else set()

        def unreported(tree):
            return dict((p, v) for p, v in tree.items() if p not in reports)

        inputs = [os.path.join(bases[1], r) for r in roots[1][-3:-1]]
        # An output inside an input changes that input: only the others are
        # held to it.
        output = os.path.realpath(os.path.join(bases[1], roots[1][-1]))
        held = [i for i in inputs if not output.startswith(os.path.realpath(i) + os.sep)]
        inputs_before = [snapshot(i, digest) for i in held]
        before = unreported(snapshot(bases[0], digest))
        dry_status, dry_out, dry_err = run(corvane, ['-n'] + list(options) + roots[0], bases[0])
        after = unreported(snapshot(bases[0], digest))
        if before != after:
            problems.append('the dry run changed the disk:')
            problems.extend('  %s: %r -> %r' % (p or '.', before.get(p),
                                                     after.get(p))
                            for p in sorted(set(before) | set(after))
                            if before.get(p) != after.get(p))
        status, out, err = run(corvane, list(options) + roots[1], bases[1])
        # Absolute roots name the dry run's own copy.
        dry_err = dry_err.replace(bases[0], bases[1])
        if [snapshot(i, digest) for i in held] != inputs_before:
            problems.append('the run changed an input')
        if dry_status == 2 or status == 2:
            # A refused report: the same refusal, before anything ran.
            if (dry_status, dry_out, dry_err) != (status, out, err) or out:
                problems.append('the report was refused by one only: dry %d %r, run %d %r'
                                % (dry_status, dry_err, status, err))
            return problems, ('report refused' if not problems else 'failed')

        dry_renames = rename_lines(dry_err.splitlines(), True)
        run_renames = rename_lines(err.splitlines(), False)
        # Those the run prints once it completed: the rest of stderr as without.
        err = ''.join(l for l in err.splitlines(True) if l.rstrip('\n') not in run_renames)
        dry_lines = dry_err.splitlines()
        summary = SUMMARY.match(dry_lines[-1]) if dry_lines else None
        foreseen = [l for l in dry_lines if l.startswith('corvane: line ')]
        if not summary or int(summary.group(1)) != len(foreseen):
            problems.append('the dry run has no summary counting its problems: %r'
                            % (dry_lines[-1:],))
        if dry_status != (1 if foreseen else 0):
            problems.append('dry run exit status %d with %d problems'
                            % (dry_status, len(foreseen)))
        # With -k, the names' failures the run went on past, each as the
        # dry run foresaw it.
        run_lines = err.splitlines()
        failed = [l for l in run_lines if l.startswith('corvane: line ')]
        would_stop = bool(dry_lines) and '; the run would stop at ' in dry_lines[-1]
        if not foreseen:
            label = 'no problem'
            if (status, out, err) != (0, dry_out, ''):
                problems.append('no problem foreseen, but the run exited %d' % status)
                if out != dry_out:
                    problems.append('  stdout differs: dry %r, run %r' % (dry_out, out))
                problems.extend('  run: ' + l for l in run_lines[-3:])
        elif drawn.keep_going and not would_stop:
            # Only names fail: the run goes on past each, and completes.
            label = 'names failed (-k)'
            count = FAILED.match(run_lines[-1]) if run_lines else None
            if status != 1 or failed != foreseen or out != dry_out or not count \
                    or int(count.group(1)) != len(foreseen) \
                    or bool(count.group(2)) != ('--splits' in options):
                problems.append('names failing foreseen, but the run exited %d' % status)
                problems.extend('  run: ' + l for l in run_lines)
                if out != dry_out:
                    problems.append('  stdout differs: dry %r, run %r' % (dry_out, out))
        else:
            stopped = STOPPED.match(run_lines[-1]) if run_lines else None
            if status != 1 or not stopped or len(run_lines) < 2:
                problems.append('problems foreseen, but the run exited %d: %r'
                                % (status, run_lines[-2:]))
            else:
                entry, line, doing = stopped.groups()
                where = ('line %s' % line + (': entry %s' % entry if entry else '') +
                         (': %s' % doing if doing else ''))
                expected = 'corvane: %s: %s' % (where, run_lines[-2])
                label = 'line %s' % line
                if foreseen[:len(failed) + 1] != failed + [expected]:
                    problems.append('problems foreseen: %s' % foreseen[:len(failed) + 1])
                    problems.append('the run stopped with:   %s' % (failed + [expected]))
            if not dry_out.startswith(out):
                problems.append('the run printed what the dry run did not: %r' % out)
        completed = status == 0 or (drawn.keep_going and not would_stop)
        if drawn.renames and completed and dry_renames != run_renames:
            problems.append('the lines of the renames differ:')
            problems.extend('  dry: ' + l for l in dry_renames)
            problems.extend('  run: ' + l for l in run_renames)
        if drawn.renames and report:
            problems.extend(renames_foreseen(
                drawn, options, (os.path.join(bases[0], report), bases[0]),
                (os.path.join(bases[1], report), bases[1]), completed))
        if drawn.drop_repeats and report:
            # Every object the run left out was foreseen, in its order;
            # after a stop, the dry run goes on to foresee more.
            dry_drops = report_records(os.path.join(bases[0], report), bases[0])
            run_drops = report_records(os.path.join(bases[1], report), bases[1])
            if (dry_drops if completed else dry_drops[:len(run_drops)]) != run_drops:
                problems.append('the run left out other objects than the dry run foresaw:')
                problems.extend('  dry: %r' % r for r in dry_drops)
                problems.extend('  run: %r' % r for r in run_drops)
        if problems:
            problems.extend('  dry: ' + l for l in dry_lines)
        return problems, (label if not problems else 'failed')
    finally:
        if keep:
            print('seed %d: kept in %s' % (seed, top))
        else:
            shutil.rmtree(top, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--corvane', required=True)
    parser.add_argument('--seeds', type=int, default=300)
    parser.add_argument('--first-seed', type=int, default=1)
    parser.add_argument('--seed', type=int, help='replay this one seed')
    parser.add_argument('--keep', action='store_true')
    parser.add_argument('--splits', action='store_true',
                        help='split lists in the layouts, and --splits for both runs')
    args = parser.parse_args()
    corvane = os.path.abspath(args.corvane)
    seeds = [args.seed] if args.seed is not None else \
        range(args.first_seed, args.first_seed + args.seeds)
    os.umask(differential.UMASK)
    case_sensitive = differential.file_system_is_case_sensitive()
    failed, outcomes = [], {}
    started = time.time()
    for seed in seeds:
        problems, label = check(seed, corvane, case_sensitive, args.keep,
                                ['--splits'] if args.splits else [])
        outcomes[label] = outcomes.get(label, 0) + 1
        if problems:
            failed.append(seed)
            print('FAIL seed %d (replay: %s %s --corvane %s --seed %d --keep%s)'
                  % (seed, sys.executable, os.path.abspath(__file__), corvane, seed,
                     ' --splits' if args.splits else ''))
            for p in problems:
                print('  ' + p)
            sys.stdout.flush()
    print('%d seeds in %.1f s, %d failed%s' % (
        len(seeds), time.time() - started, len(failed),
        (': ' + ' '.join(map(str, failed))) if failed else ''))
    for label in sorted(outcomes):
        print('  %5d  %s' % (outcomes[label], label))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())

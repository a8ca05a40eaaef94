#!/usr/bin/env python3
# -*- coding: utf-8 -*-
"""Randomized differential test of the corvane command.

Each seed generates a small pair of datasets (0-12 annotation entries per
side) with random faults, and an output directory that may already hold
files: among them symbolic and hard links to the inputs' files, or a
hard-linked copy of the first input; or the output is placed inside an
input.  A reference model reads the pair as the run will (os.listdir order)
and predicts the console lines, the exit status, the failing statement line
and the report's exception line, and the whole output tree.  The command is
then run on the pair and everything is compared: stdout byte for byte, the
exit status, the report's `File "<corvane>/", line N, in init corvane` entry,
its exception line and the "stopped at" line, every file under the
output (content and permission bits), and the inputs, which must come out
byte for byte as they went in.

Each seed also draws its options from the table DRAWN_OPTIONS (a row per
option: --drop-repeats with or without an IOU, -k, --rename-class and
--classes FILE), placed anywhere among the roots in their order, and half
the seeds write a report.  The model follows them: the objects
--drop-repeats leaves out (read as its documented rules read an object's
class and box), the names -k goes on past with their lines on stderr and
the count of them, the classes renamed in every annotation written (a copy
that holds one written as a merge writes it, one that holds none copied
byte for byte), the lines renames end with, and the report's last record,
its dropped and rename records and the names written renamed.  The
generator makes the second input repeat some of the first's objects of a
name in both, as the same numbers written otherwise, shifted a little or of
another class; spells some class names through a reference, a CDATA
section, a comment or processing instruction, or with white space around;
and among its faults makes named pipes.

The model is written from the command's documented behaviour, step by step,
and shares nothing with the command but the interpreter: merged annotations
are what this interpreter's xml.etree.ElementTree writes for
parse(a) / getroot().extend(parse(b).findall("object")) / write(path), and
failing reads are reproduced with the same open() / ET.parse() calls so that
the expected exception line is the interpreter's own.

    differential.py --corvane PATH [--seeds N] [--first-seed S]
    differential.py --corvane PATH --seed S [--keep]     # replay one seed

Run it with the interpreter the command embeds, 2.7 or 3: the model is then
that interpreter's run.  Every failing seed is printed with its replay
command and a diff of expected against actual; the exit status is 1 when
any seed failed.

The generator works in byte-valued text (str of 2.7; on 3, str whose
characters are bytes 0-255) so that a seed makes the same bytes on disk
under either interpreter; names become paths as the interpreter's os gives
them (on 3, decoded with surrogateescape) and contents bytes.
"""

from __future__ import print_function

import argparse
import difflib
import errno
import hashlib
import json
import os
import random
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import trees  # noqa: E402  (the shared tree snapshot)

PY3 = sys.version_info[0] >= 3


def as_bytes(text):
    """Byte-valued text as the bytes it stands for."""
    return text.encode('latin-1') if PY3 and not isinstance(text, bytes) else text


def as_path(text):
    """Byte-valued text as the path str the interpreter's os gives for it."""
    return os.fsdecode(as_bytes(text)) if PY3 else text


def path_bytes(path):
    """A path's bytes on the system."""
    return os.fsencode(path) if PY3 else path


def encoded(text, encoding):
    """Text in `encoding`, characters it lacks as references, as byte-valued
    text."""
    raw = text.encode(encoding, 'xmlcharrefreplace')
    return raw.decode('latin-1') if PY3 else raw


# Statement lines a failure report may name.
STATEMENT_LINES = frozenset(
    [1, 2, 3, 4, 6, 7, 8, 9, 11, 12] + list(range(14, 20)) +
    [21, 22, 23, 24, 25, 26, 27, 29, 31, 32, 33, 34, 36, 37, 39, 40, 41, 42,
     43, 44, 47, 48, 49, 50, 54, 55, 57, 58, 60, 61, 62, 65, 66, 67, 68, 69])

UMASK = 0o022
NEW_FILE_MODE = 0o666 & ~UMASK
RUN_TIMEOUT = 60.0  # seconds; only a guard against a hung process


# --- reading and comparing trees ---------------------------------------------

def scan(root):
    """{path: entry} for root and everything below it, symlinks not followed.

    An entry is ('d',), ('f', content, mode bits), ('l', target) or
    ('p', mode bits) for a named pipe."""
    tree = {}
    for relative, (kind, mode, detail) in trees.snapshot(root).items():
        path = os.path.join(root, relative) if relative else root
        if kind == stat.S_IFLNK:
            tree[path] = ('l', detail)
        elif kind == stat.S_IFDIR:
            tree[path] = ('d',)
        elif kind != stat.S_IFREG:
            tree[path] = ('p', mode)  # a named pipe
        else:
            tree[path] = ('f', detail, mode)
    return tree


def digest(tree):
    """The tree with each file's content replaced by its SHA-1 (kind 'h')."""
    return dict((p, ('h', hashlib.sha1(e[1]).hexdigest(), e[2]) if e[0] == 'f' else e)
                for p, e in tree.items())


def describe(entry):
    if entry is None:
        return 'nothing'
    if entry[0] == 'd':
        return 'a directory'
    if entry[0] == 'l':
        return 'a symlink to %r' % entry[1]
    if entry[0] == 'p':
        return 'a named pipe'
    if entry[0] == 'h':
        return 'a file with SHA-1 %s, mode %03o' % (entry[1][:12], entry[2])
    return 'a file of %d bytes, mode %03o' % (len(entry[1]), entry[2])


def tree_diff(expected, actual, base):
    """Lines describing every path where the two trees differ."""
    out = []
    for path in sorted(set(expected) | set(actual)):
        e, a = expected.get(path), actual.get(path)
        if e == a:
            continue
        shown = os.path.relpath(path, base)
        out.append('  %r: expected %s, found %s' % (shown, describe(e), describe(a)))
        if e and a and e[0] == a[0] == 'f' and e[1] != a[1]:
            # One element per line, so that a one-line document diffs usefully.
            diff = difflib.unified_diff(
                [repr(l) for l in e[1].replace(b'><', b'>\n<').splitlines(True)],
                [repr(l) for l in a[1].replace(b'><', b'>\n<').splitlines(True)],
                'expected', 'actual', lineterm='')
            out.extend('      ' + l for l in list(diff)[:40])
    return out


# --- the generator -------------------------------------------------------------

STEMS = ['000001', '000017', '2008_000123', 'img', 'cat', 'dog_7', 'x', 'scene-4',
         'IMG_0042', 'frame01', 'a', 'b', 'car', 'person', 'boat']


def odd_name(rng, stem):
    """One of the names whose stem, print or comparison is easy to get wrong."""
    return rng.choice([
        stem,                           # no extension: the stem is the whole name
        stem + '.tar.xml',              # several dots: only the last goes
        stem + '.v2.final.xml',
        '.' + stem,                     # leading dot only: the stem is the whole name
        '..' + stem,
        '.xml',
        stem + '.',                     # trailing dot
        '{}.xml', '{0}{1}.xml', stem + '{x}.xml', '{' + stem + '}',  # braces
        stem + ' copy.xml', ' ' + stem + '.xml', stem + ' .xml',     # spaces
        stem + '\xff.xml', 'caf\xe9.xml', '\x80\x81' + stem,          # not UTF-8
        'caf\xc3\xa9.xml',                                            # UTF-8
        stem + '.XML', stem + '.jpg', stem + '.txt', stem + '.xml.bak',
        '%s.xml' % stem.upper(),
        '%s%%s.xml' % stem, stem + "'q\".xml", stem + '\\.xml',
    ])


def random_names(rng, count, odd_rate):
    names = []
    while len(names) < count:
        stem = rng.choice(STEMS) + ('' if rng.random() < 0.5 else str(rng.randrange(100)))
        if rng.random() < odd_rate:
            name = odd_name(rng, stem)
        else:
            name = stem + '.xml'
        if name not in names:
            names.append(name)
    return [as_path(name) for name in names]


def swap_case(name):
    """ASCII letters swapped, as 2.7's byte strings swap them."""
    return ''.join(c.lower() if 'A' <= c <= 'Z' else c.upper() if 'a' <= c <= 'z' else c
                   for c in name)


# (text, whether it is text to encode rather than markup to escape)
TEXTS = [('dog', False), ('cat', False), ('person', False), ('a & b', False),
         ('<tag>', False), (u'caf\xe9', True), (u'\u65e5\u672c', True),
         ('  spaced  ', False), ('', False), ('Dog', False), (' \t', False)]

# How a coordinate is written: mostly plainly, else as other texts of the
# same number, now and then as a text that is no decimal number.
NUMBER_FORMS = ['%d'] * 8 + ['%d.0', ' %d ', '\n\t%d\n', '%de0', '%d.000', '0%d']
NOT_NUMBERS = ['', 'x', '0x1f', 'nan', 'inf', '1e999', '12px', '-', '.', 'e5', '1,5']


def coordinate_text(rng, value):
    if rng.random() < 0.03:
        return rng.choice(NOT_NUMBERS)
    if value != int(value):
        return repr(float(value))
    form = rng.choice(NUMBER_FORMS)
    if value < 0 and form == '0%d':
        form = '%d'
    return form % value


def random_box(rng):
    return (rng.randrange(50), rng.randrange(50), rng.randrange(50, 500), rng.randrange(50, 500))


# Other spellings of a class name's markup: the same text through a
# reference, a CDATA section, a comment or processing instruction splitting
# it; and texts that are not the same, with white space around.
SPELLINGS = [
    lambda n: n[:1] + '&#%d;' % ord(n[1]) + n[2:],
    lambda n: '<![CDATA[%s]]>' % n,
    lambda n: n[:1] + '<!-- c -->' + n[1:],
    lambda n: n[:1] + '<?x?>' + n[1:],
    lambda n: ' ' + n,
    lambda n: n + '\n',
]


def object_element(rng, enc, tag='object', label=None, box=None):
    """An object element, of a random class and box unless given; returns
    (markup, (class text index, box)) so that the second input can repeat
    it."""
    index = rng.randrange(len(TEXTS)) if label is None else label
    name, to_encode = TEXTS[index]
    if to_encode:
        name = encoded(name, enc)
    else:
        name = name.replace('&', '&amp;').replace('<', '&lt;')
        if len(name) > 1 and '&' not in name and rng.random() < 0.1:
            name = rng.choice(SPELLINGS)(name)
    box = box or random_box(rng)
    attrs = rng.choice(['', ' id="%d"' % rng.randrange(99), " kind='x' z=\"&quot;\""])
    corners = [coordinate_text(rng, v) for v in box]
    bndbox = '<bndbox><xmin>%s</xmin><ymin>%s</ymin><xmax>%s</xmax><ymax>%s</ymax></bndbox>' \
        % tuple(corners)
    shape = rng.random()
    if shape < 0.03:
        bndbox = ''                                        # no box
    elif shape < 0.06:
        bndbox = bndbox.replace('<ymin>%s</ymin>' % corners[1], '')   # a corner missing
    elif shape < 0.08:
        bndbox = '<bndbox><xmin>1</xmin></bndbox>' + bndbox   # only the first bndbox counts
    elif shape < 0.10:
        bndbox = bndbox.replace('</bndbox>', '<xmin>1</xmin></bndbox>')  # a second xmin: not it
    children = ['<name>%s</name>' % name, '<difficult>%d</difficult>' % rng.randrange(2), bndbox]
    if rng.random() < 0.1:
        rng.shuffle(children)
    if rng.random() < 0.03:
        children[children.index('<name>%s</name>' % name)] = '<part><name>%s</name></part>' % name
    return ('<%s%s>%s</%s>' % (tag, attrs, ''.join(children), tag.split(' ')[0]),
            (index, box))


def repeat_of(rng, enc, label, box):
    """An object of the second input's made after one of the first's: the
    same box written otherwise, shifted a little, or of another class."""
    kind = rng.random()
    if kind < 0.5:
        pass                                               # the same numbers
    elif kind < 0.8:
        box = tuple(v + rng.choice([0, 0, 0, 1, -1, 2, 0.5, -0.5, 10]) for v in box)
    else:
        label = rng.randrange(len(TEXTS))
    return object_element(rng, enc, label=label, box=box)[0]


def well_formed_document(rng, earlier=None, made=None):
    """A document; its objects' classes and boxes are appended to `made`,
    and with `earlier` (those of another document) some of its objects
    repeat those."""
    decl = rng.choice(['', '<?xml version="1.0"?>\n', '<?xml version="1.0" encoding="utf-8"?>\n',
                       "<?xml version='1.0' encoding='ISO-8859-1'?>\n"])
    enc = 'latin-1' if 'ISO' in decl else 'utf-8'
    root = rng.choice(['annotation', 'annotation', 'annotation', 'doc', 'Annotation'])
    root_attrs = rng.choice(['', ' verified="yes"', ' a="1" b="2"'])
    children = ['<folder>VOC</folder>', '<filename>%d.jpg</filename>' % rng.randrange(999),
                '<size><width>%d</width><height>%d</height><depth>3</depth></size>'
                % (rng.randrange(1, 999), rng.randrange(1, 999))]
    for _ in range(rng.choice([0, 1, 1, 2, 3, 4])):
        markup, drawn = object_element(rng, enc)
        children.append(markup)
        if made is not None:
            made.append(drawn)
    if earlier:
        for label, box in earlier:
            if rng.random() < 0.7:
                children.insert(rng.randrange(3, len(children) + 1),
                                repeat_of(rng, enc, label, box))
    extras = [
        lambda: object_element(rng, enc, 'Object')[0],                    # case differs
        lambda: object_element(rng, enc, 'v:object xmlns:v="urn:v"')[0],  # namespaced
        lambda: '<part>%s</part>' % object_element(rng, enc)[0],          # not a root child
        lambda: '<!-- comment -->',
        lambda: '<?pi data?>',
        lambda: '<segmented>0</segmented>',
        lambda: '<note><![CDATA[x < y]]></note>',
    ]
    for _ in range(rng.choice([0, 0, 1, 2])):
        children.insert(rng.randrange(len(children) + 1), rng.choice(extras)())
    sep = rng.choice(['', '\n', '\n\t', '\n    '])
    body = '<%s%s>%s%s%s</%s>' % (root, root_attrs, sep, sep.join(children),
                                  sep[:1], root)
    tail = rng.choice(['', '\n', '\n<!-- after -->\n'])
    return decl + body + tail


def malformed_document(rng):
    good = well_formed_document(rng)
    return rng.choice([
        good[:rng.randrange(1, len(good))],       # truncated (rarely still well-formed)
        '<annotation><object></annotation>',
        '<annotation></annotatio>',
        'not xml at all\n',
        '<a>&undefined;</a>',
        '<a/><b/>',
        '<a>\xff\xfe</a>',
        '\xef\xbb\xbf<annotation',
        '<?xml version="1.0"?>\n',
        '<a b=1/>',
        '   \n',
    ])


def random_image(rng):
    return '\xff\xd8\xff\xe0' + ''.join(chr(rng.randrange(256))
                                        for _ in range(rng.randrange(0, 64)))


MODES = [0o644, 0o644, 0o600, 0o640, 0o755]


def write_file(rng, path, content):
    with open(path, 'wb') as f:
        f.write(as_bytes(content))
    os.chmod(path, rng.choice(MODES))


def stem_of(name):
    """The name without its last extension, unless only dots lead up to it."""
    dot = name.rfind('.')
    if dot <= 0 or name[:dot].strip('.') == '':
        return name
    return name[:dot]


def generate(rng, base, case_sensitive):
    """Builds <base>/a, <base>/b and <base>/o; returns (roots, faults)."""
    faults = []
    # Per seed: how often faults strike, as a multiple of each fault's own
    # chance.  Three seeds in seven run clean.
    rate = rng.choice([0, 0, 0, 0.5, 1, 2, 4])
    odd_rate = rng.choice([0.0, 0.1, 0.3, 0.6])

    def fault(p, what):
        hit = rng.random() < p * rate
        if hit:
            faults.append(what)
        return hit

    def size():
        return 0 if rng.random() < 0.12 else rng.randrange(1, 13)

    n_a, n_b = size(), size()
    pool = random_names(rng, n_a + n_b, odd_rate)
    names_a = pool[:n_a]
    shared = rng.sample(names_a, rng.randrange(min(n_a, n_b) + 1))
    names_b = shared + [n for n in pool[n_a:] if n not in names_a][:n_b - len(shared)]
    # Names that differ only in letter case, within one input or across both.
    for names, other in ((names_a, names_b), (names_b, names_a)):
        if names and rng.random() < 0.15 and case_sensitive:
            variant = swap_case(rng.choice(names))
            target = rng.choice([names, other])
            if variant not in target:
                target.append(variant)
                faults.append('case variant %r' % variant)

    roots = [os.path.join(base, 'a'), os.path.join(base, 'b')]
    objects_of_first = {}  # name -> [(class, box)] of its objects in a
    for root, names, label in ((roots[0], names_a, 'a'), (roots[1], names_b, 'b')):
        xml_dir = os.path.join(root, 'Annotations')
        jpg_dir = os.path.join(root, 'JPEGImages')
        os.makedirs(root)
        if fault(0.02, '%s: no Annotations directory' % label):
            names = []
        else:
            os.mkdir(xml_dir)
        if fault(0.02, '%s: no JPEGImages directory' % label):
            jpg_dir = None
        else:
            os.mkdir(jpg_dir)
        stems = set()
        for name in names:
            path = os.path.join(xml_dir, name)
            if fault(0.015, '%s: %r is a named pipe' % (label, name)):
                os.mkfifo(path)
            elif fault(0.03, '%s: %r is a subdirectory' % (label, name)):
                os.mkdir(path)
                if rng.random() < 0.5:
                    write_file(rng, os.path.join(path, 'inner.xml'), well_formed_document(rng))
            elif fault(0.03, '%s: %r is empty' % (label, name)):
                write_file(rng, path, '')
            elif fault(0.06, '%s: %r is malformed' % (label, name)):
                write_file(rng, path, malformed_document(rng))
            else:
                # The second input repeats some of the first's objects of
                # the same name, as two labelling passes over one image do.
                made = objects_of_first.setdefault(name, []) if label == 'a' else None
                earlier = objects_of_first.get(name) if label == 'b' else None
                write_file(rng, path, well_formed_document(rng, earlier, made))
            stems.add(stem_of(name))
        if jpg_dir is None:
            continue
        for stem in sorted(stems):
            path = os.path.join(jpg_dir, stem + '.jpg')
            if fault(0.04, '%s: no image %r' % (label, stem + '.jpg')):
                continue
            if fault(0.01, '%s: image %r is a directory' % (label, stem + '.jpg')):
                os.mkdir(path)
            elif fault(0.008, '%s: image %r is a named pipe' % (label, stem + '.jpg')):
                os.mkfifo(path)
            else:
                write_file(rng, path, random_image(rng))
        for i in range(rng.randrange(3)):  # images no annotation names
            write_file(rng, os.path.join(jpg_dir, 'unlisted%d.jpg' % i), random_image(rng))

    # The output: absent, partly laid out, or already populated.
    o = os.path.join(base, 'o')
    os.mkdir(o)
    to = os.path.join(o, rng.choice(['out', 'out', os.path.join('new', 'deeper', 'out')]))
    state = rng.choice(['absent', 'absent', 'root', 'images only', 'annotations only',
                        'populated', 'populated'])
    if fault(0.03, 'output inside an input'):
        # An input root, one of its directories (present or not) or a place
        # inside one, named directly or through a symbolic link.
        root = rng.choice(roots)
        if rng.random() < 0.3:
            os.symlink(root, os.path.join(o, 'shortcut'))
            root = os.path.join(o, 'shortcut')
        place = rng.choice(['', 'Annotations', 'JPEGImages', os.path.join('Annotations', 'out'),
                            os.path.join('JPEGImages', 'new', 'out')])
        return roots + [os.path.join(root, place) if place else root], faults
    if state == 'absent' and fault(0.05, 'output root is a file'):
        if not os.path.isdir(os.path.dirname(to)):
            os.makedirs(os.path.dirname(to))
        write_file(rng, to, 'in the way\n')
        return roots + [to], faults
    if state != 'absent':
        faults.append('output: ' + state)
        os.makedirs(to)
    out_jpg, out_xml = os.path.join(to, 'JPEGImages'), os.path.join(to, 'Annotations')
    inputs = [p for r in roots for p in (os.path.join(r, 'JPEGImages'),
                                          os.path.join(r, 'Annotations')) if os.path.isdir(p)]
    for sub, present in ((out_jpg, state in ('images only', 'populated')),
                         (out_xml, state in ('annotations only', 'populated'))):
        if not present:
            continue
        if inputs and fault(0.04, 'output %s is a link to an input directory'
                            % os.path.basename(sub)):
            os.symlink(rng.choice(inputs), sub)
        elif inputs and fault(0.02, 'output %s is a link into an input directory'
                              % os.path.basename(sub)):
            inside = os.path.join(rng.choice(inputs), 'sub')
            if not os.path.isdir(inside):
                os.mkdir(inside)
            os.symlink(inside, sub)
        elif fault(0.02, 'output %s is a file' % os.path.basename(sub)):
            write_file(rng, sub, 'in the way\n')
        else:
            os.mkdir(sub)
    plain_layout = os.path.isdir(out_xml) and os.path.isdir(out_jpg) \
        and not os.path.islink(out_xml) and not os.path.islink(out_jpg)
    if state == 'populated' and plain_layout and fault(0.1, 'output: hard-linked copy of a'):
        for sub in (out_jpg, out_xml):  # as cp -al makes it
            source = os.path.join(roots[0], os.path.basename(sub))
            for entry in sorted(os.listdir(source)) if os.path.isdir(source) else []:
                if os.path.isfile(os.path.join(source, entry)):
                    os.link(os.path.join(source, entry), os.path.join(sub, entry))
        return roots + [to], faults
    if state == 'populated' and plain_layout:
        link_to_inputs(rng, fault, roots, out_jpg, out_xml, names_a + names_b)
        names = names_a + names_b
        for name in rng.sample(names, rng.randrange(len(names) + 1)):
            if os.path.lexists(os.path.join(out_xml, name)):
                continue
            if fault(0.1, 'output annotation %r is a directory' % name):
                os.mkdir(os.path.join(out_xml, name))
            else:
                write_file(rng, os.path.join(out_xml, name), 'earlier run\n')
            image = os.path.join(out_jpg, stem_of(name) + '.jpg')
            if os.path.lexists(image):
                continue
            if fault(0.05, 'output image %r is a directory' % os.path.basename(image)):
                os.mkdir(image)
            else:
                write_file(rng, image, 'earlier image')
        write_file(rng, os.path.join(out_xml, 'unrelated.xml'), '<annotation/>')
        write_file(rng, os.path.join(out_jpg, 'unrelated.jpg'), 'unrelated')
        os.mkdir(os.path.join(to, 'notes'))
        write_file(rng, os.path.join(to, 'notes', 'readme.txt'), 'kept\n')
    return roots + [to], faults


def link_to_inputs(rng, fault, roots, out_jpg, out_xml, names):
    """Output annotations and images made symbolic or hard links to the
    inputs' files: of the same name in either input, or of any name."""
    input_files = []
    for root in roots:
        for sub in ('JPEGImages', 'Annotations'):
            directory = os.path.join(root, sub)
            for entry in sorted(os.listdir(directory)) if os.path.isdir(directory) else []:
                if os.path.isfile(os.path.join(directory, entry)):
                    input_files.append(os.path.join(directory, entry))
    if not input_files:
        return
    for name in names:
        for path in (os.path.join(out_xml, name), os.path.join(out_jpg, stem_of(name) + '.jpg')):
            if os.path.lexists(path) or not fault(0.03, 'output %r links to an input file'
                                                 % os.path.basename(path)):
                continue
            same_name = [f for f in input_files if os.path.basename(f) == os.path.basename(path)]
            target = rng.choice(same_name if same_name and rng.random() < 0.6 else input_files)
            if rng.random() < 0.15:  # dangling, to a new name beside that file
                target = os.path.join(os.path.dirname(target), 'new-' + os.path.basename(path))
            if rng.random() < 0.5 or not os.path.exists(target):
                os.symlink(os.path.relpath(target, os.path.dirname(path)), path)
            else:
                os.link(target, path)


# --- the options a seed draws ----------------------------------------------------

class Options(object):
    """What the drawn options ask of the run, as the model reads them."""

    def __init__(self):
        self.args = []
        self.groups = []          # the arguments of each option, kept together
        self.drop_repeats = False
        self.iou = None           # --drop-repeats=IOU: the threshold
        self.keep_going = False
        self.renames = []         # (OLD, NEW) as UTF-8 bytes, each OLD once, in order
        self.classes_file = None  # the bytes of --classes FILE, written as CLASSES_FILE


def draw_drop_repeats(rng, options):
    value = rng.choice([None, None, '0.5', '0.7', '1.0', '0', '.25', '1'])
    options.drop_repeats = True
    options.iou = None if value is None else float(value)
    return ['--drop-repeats' + ('' if value is None else '=' + value)]


def draw_keep_going(rng, options):
    options.keep_going = True
    return [rng.choice(['-k', '--keep-going'])]


# Renames are drawn from the generator's class names (TEXTS), an OLD no
# object has, and NEWs of which some are classes already.
RENAME_OLDS = ['dog', 'cat', 'person', 'Dog', u'caf\xe9', u'\u65e5\u672c', 'a & b', '<tag>',
               '  spaced  ', 'spaced', 'cow']
RENAME_NEWS = ['Dog', 'dog', 'cat', 'person', 'pet', 'animal', 'c=d']
CLASSES_FILE = 'classes.txt'


def utf8(text):
    """A text as UTF-8 bytes (2.7's str is bytes already)."""
    return text if isinstance(text, bytes) else text.encode('utf-8')


def as_arg(raw):
    """UTF-8 bytes as an argument: 2.7's bytes, 3's str."""
    return raw.decode('utf-8') if PY3 else raw


def draw_renames(rng, options):
    """--rename-class and sometimes --classes FILE: a swap, two OLDs into
    one NEW, a NEW that is a class already, an OLD that never occurs; some
    given twice (one rename)."""
    pairs = []
    kind = rng.random()
    if kind < 0.2:
        a, b = rng.sample(['dog', 'Dog', 'cat', 'person'], 2)
        pairs = [(a, b), (b, a)]
    elif kind < 0.45:
        pairs = [(old, rng.choice(RENAME_NEWS)) for old in rng.sample(RENAME_OLDS, 2)]
        pairs = [(old, pairs[0][1]) for old, _ in pairs]
    for _ in range(rng.choice([0, 1, 1, 2])):
        pairs.append((rng.choice(RENAME_OLDS), rng.choice(RENAME_NEWS)))
    renames, groups, lines = [], [], []
    for old, new in pairs:
        old, new = utf8(old), utf8(new)
        if old == new or any(o == old and n != new for o, n in renames):
            continue  # refused: one OLD, two NEWs
        if (old, new) not in renames:
            renames.append((old, new))
        for _ in range(2 if rng.random() < 0.1 else 1):
            if rng.random() < 0.3:
                lines.append(old + b'=' + new)
                if not any(g[0].startswith('--classes') for g in groups):
                    groups.append(rng.choice([['--classes', CLASSES_FILE],
                                              ['--classes=' + CLASSES_FILE]]))
            else:
                text = as_arg(old + b'=' + new)
                groups.append(rng.choice([['--rename-class', text], ['--rename-class=' + text]]))
    if lines:
        # Renames of the file count where --classes stands: in the order given.
        order = []
        for g in groups:
            if g[0].startswith('--classes'):
                order.extend(lines)
            else:
                order.append(utf8(g[-1].split('=', 1)[1] if g[0].startswith('--rename-class=')
                                  else g[-1]))
        renames = []
        for line in order:
            old, new = line.split(b'=', 1)
            if (old, new) not in renames:
                renames.append((old, new))
        end = rng.choice([b'\n', b'\r\n'])
        body = [b'# renames'] + lines[:1] + ([b''] if rng.random() < 0.5 else []) + lines[1:]
        options.classes_file = end.join(body) + end
    options.renames = renames
    return groups


def draw_drop_repeats_group(rng, options):
    return [draw_drop_repeats(rng, options)]


def draw_keep_going_group(rng, options):
    return [draw_keep_going(rng, options)]


# One row per option a seed may draw: how often, and what draws its
# arguments (a list of each option's arguments) and tells the model what
# they ask.
DRAWN_OPTIONS = [
    (0.4, draw_drop_repeats_group),
    (0.4, draw_keep_going_group),
    (0.35, draw_renames),
]


def draw_options(seed):
    """The options of one seed, drawn apart from its datasets, so that a
    layout is the same whatever is drawn."""
    rng = random.Random('options %d' % seed)
    options = Options()
    for chance, draw in DRAWN_OPTIONS:
        if rng.random() < chance:
            groups = draw(rng, options)
            options.groups.extend(groups)
            for group in groups:
                options.args.extend(group)
    return options


def write_classes_file(options, base):
    """--classes FILE, beside the datasets (the run's working directory)."""
    if options.classes_file is not None:
        with open(os.path.join(base, CLASSES_FILE), 'wb') as f:
            f.write(options.classes_file)


def with_options(rng, options, roots):
    """The command's arguments: each option anywhere before the roots' end,
    an option's arguments together and the options in their order."""
    places = sorted(rng.randrange(len(roots) + 1) for _ in options.groups)
    argv = []
    for i, root in enumerate(list(roots) + [None]):
        for place, group in zip(places, options.groups):
            if place == i:
                argv.extend(group)
        if root is not None:
            argv.append(root)
    return argv


# --- which objects --drop-repeats leaves out ---------------------------------------

DECIMAL = re.compile(r'[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?$')
XML_SPACE = ' \t\r\n'


def first_child(element, tag):
    """element.find(tag) for a plain tag."""
    for child in element:
        if child.tag == tag:
            return child
    return None


def child_text(element, tag):
    """The stripped text of the first child of that tag; None without one,
    or when it has no text."""
    child = first_child(element, tag)
    if child is None or child.text is None:
        return None
    return child.text.strip(XML_SPACE)


def coordinate(text):
    """A finite number in decimal notation that is the whole text, or None."""
    if text is None or not DECIMAL.match(text):
        return None
    value = float(text)
    return value if value - value == 0 else None  # not inf


def object_box(element):
    """(class, corners as written, values) of an object, or None when its
    class or box does not read."""
    name = child_text(element, 'name')
    box = first_child(element, 'bndbox')
    if not name or box is None:  # a name empty once stripped is none
        return None
    corners = [child_text(box, tag) for tag in ('xmin', 'ymin', 'xmax', 'ymax')]
    values = [coordinate(c) for c in corners]
    if None in values:
        return None
    return name, corners, values


def intersection_over_union(a, b):
    (ax0, ay0, ax1, ay1), (bx0, by0, bx1, by1) = a, b

    def area(x0, y0, x1, y1):
        return max(0.0, x1 - x0) * max(0.0, y1 - y0)

    width = min(ax1, bx1) - max(ax0, bx0)
    height = min(ay1, by1) - max(ay0, by0)
    common = max(0.0, width) * max(0.0, height)
    joined = area(*a) + area(*b) - common
    if joined > 0:
        return common / joined
    return 1.0 if list(a) == list(b) else 0.0


def repeated(box, earlier, iou):
    """The first of the first document's boxes that box repeats, with their
    IoU under a threshold; None."""
    for other in earlier:
        if other[0] != box[0]:
            continue
        if iou is None:
            if other[2] == box[2]:
                return other, None
        else:
            overlap = intersection_over_union(box[2], other[2])
            if overlap >= iou:
                return other, overlap
    return None


# --- what --rename-class renames ------------------------------------------------------

def may_hold(document, renames):
    """Whether a copied annotation's bytes may hold an object of a renamed
    class, so that it is parsed to tell: they hold '>OLD<' or '>NEW<', or
    something that could spell a text otherwise (a reference, a comment or
    CDATA section, a processing instruction other than the declaration, a
    NUL, a declared encoding other than UTF-8 or ASCII)."""
    if b'\0' in document or b'&' in document or b'<!' in document:
        return True
    body = document[3:] if document.startswith(b'\xef\xbb\xbf') else document
    rest = body
    if body.startswith(b'<?'):
        end = body.find(b'?>')
        if end < 0:
            return True
        declaration, rest = body[:end], body[end + 2:]
        at = declaration.find(b'encoding')
        if at >= 0:
            quoted = re.search(b'["\'](.*?)["\']', declaration[at:])
            if not quoted or quoted.group(1).lower() not in (b'utf-8', b'utf8', b'us-ascii',
                                                             b'ascii'):
                return True
    if b'<?' in rest:
        return True
    return any(b'\n' in text or b'>' + text + b'<' in document
               for rename in renames for text in rename)


class Renamer(object):
    """The renames over the documents written: an object's class is the
    text of its first `name` child, renamed when it is an OLD exactly.  An
    object is counted as it is renamed, a copy as it is found to hold one:
    also when the name's write then fails (with -k, a failed name's)."""

    def __init__(self, renames):
        self.renames = renames
        self.by_old = dict((old, i) for i, (old, _) in enumerate(renames))
        self.news = set(new for _, new in renames)
        self.objects = [0] * len(renames)
        self.found_new = set()    # NEWs that were an object's class as found
        self.rewritten = 0

    def rename(self, element):
        name = first_child(element, 'name')
        if name is None or name.text is None:
            return 0
        found = utf8(name.text)
        i = self.by_old.get(found)
        if i is None:
            if found in self.news:
                self.found_new.add(found)
            return 0
        name.text = as_arg(self.renames[i][1])  # ASCII: the writer writes it alike
        self.objects[i] += 1
        return 1

    def rename_root(self, root):
        return sum(self.rename(child) for child in root if child.tag == 'object')

    def joined(self):
        """(NEW, [OLDs], NEW was a class) for each set of classes made one."""
        joined, order = {}, []
        for (old, new), count in zip(self.renames, self.objects):
            if count:
                if new not in joined:
                    order.append(new)
                joined.setdefault(new, []).append(old)
        return [(new, joined[new], new in self.found_new) for new in order
                if len(joined[new]) > 1 or new in self.found_new]

    def lines(self):
        """The lines on stderr after the last name."""
        out = []
        for (old, new), count in zip(self.renames, self.objects):
            if not count:
                out.append(b"corvane: --rename-class %s=%s renamed nothing: no object's class "
                           b"is '%s'" % (old, new, old))
        for new, olds, found in self.joined():
            names = [b"'%s'" % n for n in olds + ([new] if found else [])]
            listed = b', '.join(names[:-1]) + b' and ' + names[-1]
            out.append(b"corvane: classes %s are one class '%s' now%s"
                       % (listed, new, b" ('%s' was a class already)" % new if found else b''))
        return [l.decode('utf-8') if PY3 else l for l in out]


# --- the reference model ---------------------------------------------------------

class Stop(Exception):
    """The run ends here: statement line and the report's exception line."""

    def __init__(self, line, exception_line):
        Exception.__init__(self, line, exception_line)
        self.line = line
        self.exception_line = exception_line
        self.doing = None     # what the step was doing, in the command's words


def doing(what, operation, *args):
    """operation(*args), a Stop it raises told what the step was doing."""
    try:
        return operation(*args)
    except Stop as stop:
        if stop.doing is None:
            stop.doing = what
        raise


def exception_line(exc):
    """The last line of the interpreter's report for exc."""
    kind = type(exc)
    name = kind.__name__
    if kind.__module__ not in ('exceptions', 'builtins'):
        name = kind.__module__ + '.' + name
    text = str(exc)
    return name + (': ' + text if text else '')


def io_error(code, path):
    """What open() raises: IOError on 2.7, OSError's subclass for the errno
    on 3."""
    return IOError(code, os.strerror(code), path)


def same_file_error(source, destination):
    """shutil.copy's refusal of a copy onto its own source."""
    if PY3:
        return shutil.SameFileError('%r and %r are the same file' % (source, destination))
    return shutil.Error('`%s` and `%s` are the same file' % (source, destination))


def printed(line):
    """The bytes print writes for a line on stdout, as the command's
    interpreter, started in this environment, encodes them; raises what the
    print would raise."""
    if not PY3:
        return line + '\n'
    return (line + '\n').encode(sys.stdout.encoding, sys.stdout.errors)


def same_file(first, second):
    """os.path.samefile, false when either cannot be examined."""
    try:
        return os.path.samefile(first, second)
    except OSError:
        return False


class Prediction(object):
    def __init__(self):
        self.lines = []
        self.status = 0
        self.stop = None      # Stop, when the run fails
        self.entry = None     # the entry being handled when it failed
        self.tree = None
        self.merged = self.copied = 0
        self.failures = []    # with -k: (entry, Stop) of each name that failed
        self.dropped = []     # (entry, second's document, object, repeated, IoU)
        self.pending = []     # the dropped objects of the name being handled
        self.renamer = None   # with renames: what they renamed
        self.rewritten = []   # the copied names written renamed, as printed
        self.rewriting = False  # the name being handled is one


class Model(object):
    """The run, step by step, over a picture of the output directory.

    Inputs are read from disk (they are never written); everything under
    `out_base` lives in self.tree, which starts as a scan of the disk."""

    def __init__(self, roots, out_base, scratch, options=None):
        self.a, self.b, self.to = roots
        self.options = options or Options()
        self.out_base = out_base
        self.scratch = scratch
        self.tree = scan(out_base)
        self.before = dict(self.tree)
        self.input_directories = [os.path.join(root, sub) for root in (self.a, self.b)
                                  for sub in ('JPEGImages', 'Annotations')]
        self.input_files = self._input_files()
        self.first_pass_images = {}  # stem -> the source the first pass copied

    def _input_files(self):
        """(device, inode) -> path of each file of the four input directories,
        the first name found when a file has several."""
        found = {}
        for directory in self.input_directories:
            try:
                entries = os.listdir(directory)
            except OSError:
                continue
            for entry in entries:
                path = os.path.join(directory, entry)
                try:
                    st = os.stat(path)
                except OSError:
                    continue
                if not stat.S_ISDIR(st.st_mode):
                    found.setdefault((st.st_dev, st.st_ino), path)
        return found

    def _refuse_input_file(self, path, line, source=None):
        """Refuses writing <path> when it is an input file, or would be
        created, through a link, in an input directory.  A copy onto its own
        source is shutil's to refuse."""
        if self.tree.get(path) != self.before.get(path):
            return  # written by this run: a file of its own
        try:
            st = os.stat(path)
        except OSError:
            created_in = os.path.dirname(os.path.realpath(path))
            for directory in self.input_directories:
                if same_file(created_in, directory):
                    raise Stop(line, exception_line(ValueError(
                        'output file %r would be created in input directory %r'
                        % (path, directory))))
            return
        input_file = self.input_files.get((st.st_dev, st.st_ino))
        if input_file is None:
            return
        if source is not None and same_file(source, path):
            raise Stop(line, exception_line(same_file_error(source, path)))
        raise Stop(line, exception_line(ValueError(
            'output file %r is input file %r' % (path, input_file))))

    def _refuse_nested_output(self, output, line, roots, directories):
        """An output directory that is one of roots, or at or below the real
        path of one of directories, whether that exists or not."""
        real = os.path.realpath(output)
        for root in roots:
            if real == os.path.realpath(root):
                raise Stop(line, exception_line(ValueError(
                    'output directory %r is input root %r' % (output, root))))
        for directory in directories:
            inside = os.path.realpath(directory)
            if real == inside:
                raise Stop(line, exception_line(ValueError(
                    'output directory %r is input directory %r' % (output, directory))))
            if real.startswith(inside.rstrip(os.sep) + os.sep):
                raise Stop(line, exception_line(ValueError(
                    'output directory %r is inside input directory %r' % (output, directory))))

    def _mine(self, path):
        return path == self.out_base or path.startswith(self.out_base + os.sep)

    def _kind(self, path):
        """'d', 'f' or None, following a symlink as os.stat would."""
        if self._mine(path):
            entry = self.tree.get(path)
            if entry is None:
                return None
            if entry[0] != 'l':
                return entry[0]
        try:
            return 'd' if stat.S_ISDIR(os.stat(path).st_mode) else 'f'
        except OSError:
            return None

    def _makedirs(self, path, line):
        head = os.path.dirname(path)
        if self._kind(head) is None:
            self._makedirs(head, line)
        if self._kind(head) != 'd':
            raise Stop(line, exception_line(OSError(errno.ENOTDIR, os.strerror(errno.ENOTDIR),
                                                    path)))
        self.tree[path] = ('d',)

    def _write(self, path, content, line, mode=None):
        """open(path, 'wb').write(content); then chmod(mode) when given."""
        self._refuse_input_file(path, line)
        parent = self._kind(os.path.dirname(path))
        if parent != 'd':
            raise Stop(line, exception_line(io_error(
                errno.ENOENT if parent is None else errno.ENOTDIR, path)))
        if self._kind(path) == 'd':
            raise Stop(line, exception_line(io_error(errno.EISDIR, path)))
        old = self.tree.get(path)
        keep = old[2] if old else NEW_FILE_MODE
        self.tree[path] = ('f', content, keep if mode is None else mode)

    def _copy(self, source, destination, line, written_earlier=None):
        """shutil.copy: into a directory destination under the source's name;
        the source is opened before the destination; the mode follows.
        Refused first when the file it would write is an input's, or, given
        the source the run wrote that destination from earlier, when that is
        another file."""
        named = destination
        if self._kind(destination) == 'd':
            destination = os.path.join(destination, os.path.basename(source))
        self._refuse_input_file(destination, line, source)
        if written_earlier is not None and written_earlier != source \
                and not same_file(source, written_earlier):
            raise Stop(line, exception_line(ValueError(
                'output file %r was written from %r earlier in this run'
                % (named, written_earlier))))
        for path in (source, destination):
            self._refuse_named_pipe(path, line)
        try:
            with open(source, 'rb') as f:
                content = f.read()
        except IOError as e:
            raise Stop(line, exception_line(e))
        self._write(destination, content, line, stat.S_IMODE(os.stat(source).st_mode))

    def _refuse_named_pipe(self, path, line):
        """shutil's refusal of a named pipe, which it never opens."""
        if self._mine(path):
            return  # the generator makes none in the output
        try:
            fifo = stat.S_ISFIFO(os.stat(path).st_mode)
        except OSError:
            return
        if fifo:
            raise Stop(line, exception_line(shutil.SpecialFileError(
                '`%s` is a named pipe' % path)))

    def _parse(self, path, line):
        self._refuse_named_pipe(path, line)
        try:
            return ET.parse(path)
        except Exception as e:
            raise Stop(line, exception_line(e))

    def _merged(self, first, second, p):
        """What ET writes for first's document with second's root objects
        appended: with --drop-repeats, those that repeat none of first's
        (each left out goes to p.pending)."""
        tree_1, tree_2 = ET.parse(first), ET.parse(second)
        objects = tree_2.findall('object')
        if p.renamer:  # both documents' objects, before the repeats are looked for
            p.renamer.rename_root(tree_1.getroot())
            for element in objects:
                p.renamer.rename(element)
        if self.options.drop_repeats:
            earlier = [b for b in map(object_box, tree_1.getroot().findall('object')) if b]
            kept = []
            for element in objects:
                box = object_box(element)
                found = repeated(box, earlier, self.options.iou) if box else None
                if found:
                    p.pending.append((p.entry, second, box, found[0], found[1]))
                else:
                    kept.append(element)
            objects = kept
        tree_1.getroot().extend(objects)
        path = os.path.join(self.scratch, 'merged.xml')
        tree_1.write(path)
        with open(path, 'rb') as f:
            return f.read()

    def _copy_annotation(self, source, destination, line, p):
        """shutil.copy of an annotation; with renames, one whose bytes may
        hold a renamed class is parsed first, and written as the merge writes
        it when it does."""
        if p.renamer:
            try:
                regular = stat.S_ISREG(os.stat(source).st_mode)
            except OSError:
                regular = False
            if regular:
                with open(source, 'rb') as f:
                    held = may_hold(f.read(), p.renamer.renames)
                if held:
                    try:
                        tree = ET.parse(source)
                    except Exception as e:
                        raise Stop(line, exception_line(e))
                    if p.renamer.rename_root(tree.getroot()):
                        p.renamer.rewritten += 1
                        p.rewriting = True
                        path = os.path.join(self.scratch, 'rewritten.xml')
                        tree.write(path)
                        with open(path, 'rb') as f:
                            self._write(destination, f.read(), line)
                        return
        self._copy(source, destination, line)

    def run(self):
        p = Prediction()
        if self.options.renames:
            p.renamer = Renamer(self.options.renames)
        try:
            self._run(p)
        except Stop as stop:
            p.status, p.stop = 1, stop
        if p.failures:
            p.status = 1
        p.tree = self.tree
        return p

    def _run(self, p):
        join = os.path.join
        jpg_1, xml_1 = join(self.a, 'JPEGImages'), join(self.a, 'Annotations')
        jpg_2, xml_2 = join(self.b, 'JPEGImages'), join(self.b, 'Annotations')
        self._refuse_nested_output(self.to, 11, (self.a, self.b), (jpg_1, xml_1, jpg_2, xml_2))
        if self._kind(self.to) is None:
            self._makedirs(self.to, 12)
        jpg_to, xml_to = join(self.to, 'JPEGImages'), join(self.to, 'Annotations')
        if self._kind(jpg_to) is None:
            self._makedirs(jpg_to, 22)
        if self._kind(xml_to) is None:
            self._makedirs(xml_to, 24)
        for output in (jpg_to, xml_to):
            self._refuse_nested_output(output, 25, (), (jpg_1, xml_1, jpg_2, xml_2))
        listings = []
        for line, directory in ((26, xml_1), (27, xml_2)):
            try:
                listings.append(os.listdir(directory))
            except OSError as e:
                raise Stop(line, exception_line(e))
        from_1, from_2 = listings

        def copy(source, destination, line, written_earlier=None):
            doing('copying %r to %r' % (source, destination), self._copy, source, destination,
                  line, written_earlier)

        def first_pass(name):
            image = stem_of(name) + '.jpg'
            copy(join(jpg_1, image), join(jpg_to, image), 34)
            self.first_pass_images[image] = join(jpg_1, image)
            source, destination = join(xml_1, name), join(xml_to, name)
            if name in from_2:
                doing('parsing %r' % source, self._parse, source, 41)
                doing('parsing %r' % join(xml_2, name), self._parse, join(xml_2, name), 43)
                doing('writing %r' % destination, self._write, destination,
                      self._merged(source, join(xml_2, name), p), 49)
                self._print(p, name, 'merged', 50)
            else:
                doing('copying %r to %r' % (source, destination), self._copy_annotation,
                      source, destination, 54, p)
                self._print(p, name, 'copied', 55)

        def second_pass(name):
            doing('copying %r to %r' % (join(xml_2, name), join(xml_to, name)),
                  self._copy_annotation, join(xml_2, name), join(xml_to, name), 62, p)
            image = stem_of(name) + '.jpg'
            copy(join(jpg_2, image), join(jpg_to, image), 68, self.first_pass_images.get(image))
            self._print(p, name, 'copied', 69)

        for name in from_1:
            self._handle(p, name, first_pass)
        for name in from_2:
            p.entry = name
            if name not in from_1:
                self._handle(p, name, second_pass)

    def _handle(self, p, name, steps):
        """One name's steps; with -k its failure is told and the run goes on."""
        p.entry = name
        p.pending = []
        p.rewriting = False
        try:
            steps(name)
        except Stop as stop:
            if not self.options.keep_going:
                raise
            p.failures.append((name, stop))

    def _print(self, p, name, verb, statement_line):
        try:
            p.lines.append(printed(name + ' ' + verb))
        except UnicodeError as e:
            stop = Stop(statement_line, exception_line(e))
            stop.doing = 'printing the line for it'
            raise stop
        # A name's drops are told with its line, and its copy written renamed.
        p.dropped.extend(p.pending)
        if p.rewriting:
            p.rewritten.append(name)
        if verb == 'merged':
            p.merged += 1
        else:
            p.copied += 1


# --- running and judging one seed --------------------------------------------------

class Outcome(object):
    pass


def settle_for_readers():
    """With readers on (CORVANE_READERS set to a count), waits out the
    moment in which they leave a just-changed file alone, so that they read
    the layout's files ahead rather than leave them to the turns."""
    if os.environ.get('CORVANE_READERS', '0') not in ('', '0'):
        time.sleep(0.03)


def run_command(corvane, args, cwd):
    settle_for_readers()
    proc = subprocess.Popen([corvane] + args, cwd=cwd,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    timer = threading.Timer(RUN_TIMEOUT, proc.kill)
    timer.start()
    try:
        out, err = proc.communicate()
    finally:
        timer.cancel()
    o = Outcome()
    # stdout as bytes; stderr as the text it says.
    o.status, o.stdout = proc.returncode, out
    o.stderr = err.decode('utf-8', 'surrogateescape') if PY3 else err
    return o


def check(seed, corvane, scratch, case_sensitive, keep):
    """Runs one seed; returns (problems, outcome label, faults)."""
    rng = random.Random(seed)
    base = tempfile.mkdtemp(prefix='corvane-diff-%d-' % seed)
    cwd = os.getcwd()
    try:
        roots, faults = generate(rng, base, case_sensitive)
        out_base = os.path.join(base, 'o')
        # Half the runs name the roots relative to the working directory,
        # which the run must use as they are given.
        os.chdir(base)
        if rng.random() < 0.5:
            roots = [os.path.relpath(r, base) for r in roots]
            out_base = 'o'
            faults.append('relative roots')
        inputs_before = digest(scan(roots[0])), digest(scan(roots[1]))
        options = draw_options(seed)
        write_classes_file(options, base)
        expected = Model(roots, out_base, scratch, options).run()
        arg_rng = random.Random('arguments %d' % seed)
        args = with_options(arg_rng, options, roots)
        report_file = os.path.join(base, 'report.jsonl') if arg_rng.random() < 0.5 else None
        if report_file:
            args = ['--report', report_file] + args
        faults.extend(options.args + (['--report'] if report_file else []))
        actual = run_command(corvane, args, base)
        inputs_after = digest(scan(roots[0])), digest(scan(roots[1]))
        problems = []

        # The invariants, whatever the model says.
        if actual.status < 0:
            problems.append('the command died of signal %d' % -actual.status)
        elif actual.status not in (0, 1):
            problems.append('exit status %d is neither 0 nor 1' % actual.status)
        report = actual.stderr.splitlines()
        # The report of the exception the run stopped with: on 3 the
        # exceptions it was raised while handling come first.
        if 'Traceback (most recent call last):' in report:
            report = report[len(report) - 1 -
                            report[::-1].index('Traceback (most recent call last):'):]
        entry_line = None
        # (With -k a run whose names failed ends without one.)
        if actual.status == 1 and 'Traceback (most recent call last):' in report \
                or actual.status == 1 and not options.keep_going:
            if len(report) >= 2 and report[1].startswith('  File "<corvane>/", line '):
                try:
                    entry_line = int(report[1].split(', line ')[1].split(',')[0])
                except ValueError:
                    pass
            if entry_line not in STATEMENT_LINES:
                problems.append('the report names no statement line of the module body')
        for label, before, after in zip('ab', inputs_before, inputs_after):
            if before != after:
                problems.append('input %s changed:' % label)
                problems.extend(tree_diff(before, after, base))
        problems.extend(printed_entries_incomplete(actual.stdout, roots, expected.rewritten))

        # The model's prediction.
        want_stdout = b''.join(expected.lines)
        if actual.stdout != want_stdout:
            problems.append('stdout differs:')
            problems.extend('  ' + repr(l) for l in difflib.unified_diff(
                want_stdout.splitlines(), actual.stdout.splitlines(),
                'expected', 'actual', lineterm=''))
        if actual.status != expected.status:
            problems.append('exit status: expected %d, got %d'
                            % (expected.status, actual.status))
        if expected.stop is None:
            want = failure_lines(expected)
            if actual.stderr.splitlines() != want:
                problems.append('stderr differs:')
                problems.extend('  ' + l for l in difflib.unified_diff(
                    want, actual.stderr.splitlines(), 'expected', 'actual', lineterm=''))
        else:
            want_head = ['Traceback (most recent call last):',
                         '  File "<corvane>/", line %d, in init corvane' % expected.stop.line]
            # The stop line names the entry, when the run had reached one,
            # and the statement line; what the step was doing follows, in
            # the command's own words.
            where = 'line %d: ' % expected.stop.line
            if expected.entry is not None:
                where = 'entry %r, %s' % (expected.entry, where)
            want_tail = [as_stderr(expected.stop.exception_line), 'corvane: stopped at ' + where]
            got_tail = report[-len(want_tail):]
            if got_tail and got_tail[-1].startswith(want_tail[-1]):
                got_tail[-1] = want_tail[-1]
            if (len(report) < len(want_head) + len(want_tail) or report[:2] != want_head
                    or got_tail != want_tail):
                problems.append('report differs (expected head and tail, then actual):')
                problems.extend('  - ' + l for l in want_head + ['  ...'] + want_tail)
                problems.extend('  + ' + l for l in report)
        problems.extend(tree_diff(expected.tree, scan(out_base), base))
        if report_file:
            problems.extend(report_differs(expected, options, report_file))

        if expected.stop is None:
            label = 'exit 1, names failed (-k)' if expected.failures else 'exit 0'
        else:
            label = 'line %d %s' % (expected.stop.line,
                                    expected.stop.exception_line.split(':')[0])
        return problems, label, faults
    finally:
        os.chdir(cwd)
        if keep:
            print('seed %d: kept in %s' % (seed, base))
        else:
            shutil.rmtree(base, ignore_errors=True)


def as_stderr(line):
    """A line as stderr shows it: on 3, what it cannot encode escaped."""
    return line.encode('utf-8', 'backslashreplace').decode('utf-8') if PY3 else line


def failure_lines(expected):
    """What stderr holds after a run that was not stopped: with -k, the
    line of each name's failure and the count of them."""
    renamed = expected.renamer.lines() if expected.renamer else []
    if not expected.failures:
        return renamed
    lines = ['corvane: line %d: entry %r: %s: %s' % (stop.line, entry, stop.doing,
                                                     stop.exception_line)
             for entry, stop in expected.failures]
    lines = [as_stderr(l) for l in lines]
    names = len(expected.lines) + len(expected.failures)
    return lines + ['corvane: %d of %d name%s failed' % (len(expected.failures), names,
                                                         '' if names == 1 else 's')] + renamed


def report_text(value):
    """A name or path of the model as the report's JSON gives it back."""
    if PY3 or isinstance(value, type(u'')):
        return value
    # 2.7's bytes: UTF-8 where they are, every other byte b as U+DC00 + b.
    out, i = [], 0
    while i < len(value):
        for end in range(min(len(value), i + 4), i, -1):
            try:
                out.append(value[i:end].decode('utf-8'))
                i = end
                break
            except UnicodeDecodeError:
                pass
        else:
            out.append(unichr(0xdc00 + ord(value[i])))  # noqa: F821 (2.7 only)
            i += 1
    return u''.join(out)


def report_differs(expected, options, path):
    """The report's counts at its end and its dropped records, against the
    model's."""
    with open(path, 'rb') as f:
        records = [json.loads(line.decode('utf-8')) for line in f.read().splitlines()]
    problems = []
    last = records[-1] if records else {}
    want = {'record': 'totals' if expected.stop is None else 'stop',
            'names': len(expected.lines), 'merged': expected.merged, 'copied': expected.copied}
    if options.drop_repeats:  # a stop record counts them as totals does
        want['dropped'] = len(expected.dropped)
    renamer = expected.renamer
    if renamer:
        want['renamed'] = sum(renamer.objects)
        want['rewritten'] = renamer.rewritten
    if options.keep_going:
        want['failed'] = len(expected.failures)
        want['failed_names'] = [report_text(entry) for entry, _ in expected.failures]
    got = dict((k, last.get(k)) for k in want)
    if got != want:
        problems.append('the report ends with %r, expected %r' % (got, want))
    want_dropped = [{'record': 'dropped', 'name': report_text(entry), 'file': report_text(second),
                     'object': {'name': box[0], 'box': box[1]},
                     'repeats': {'name': other[0], 'box': other[1]}}
                    for entry, second, box, other, _ in expected.dropped]
    for record, (_, _, _, _, iou) in zip(want_dropped, expected.dropped):
        if iou is not None:
            record['iou'] = float('%.6g' % iou)
    got_dropped = [r for r in records if r.get('record') == 'dropped']
    got_rewritten = [r['name'] for r in records if r.get('record') == 'name' and r.get('rewritten')]
    if got_rewritten != [report_text(name) for name in expected.rewritten]:
        problems.append('the names written renamed: expected %r, the report has %r'
                        % (expected.rewritten, got_rewritten))
    if renamer:
        # After the last name, only when the run completed.
        def text(raw):
            return raw.decode('utf-8')

        want_renames = [] if expected.stop else \
            [{'record': 'rename', 'from': text(old), 'to': text(new), 'objects': count,
              'unused': not count} for (old, new), count in zip(renamer.renames, renamer.objects)] + \
            [{'record': 'classes_joined', 'to': text(new), 'from': [text(o) for o in olds],
              'already_a_class': found} for new, olds, found in renamer.joined()]
        got_renames = [r for r in records if r.get('record') in ('rename', 'classes_joined')]
        if got_renames != want_renames:
            problems.append('the report\'s rename records differ:')
            problems.extend('  ' + l for l in difflib.unified_diff(
                [repr(r) for r in want_renames], [repr(r) for r in got_renames],
                'expected', 'actual', lineterm=''))
    if got_dropped != want_dropped:
        problems.append('the report\'s dropped records differ:')
        problems.extend('  ' + l for l in difflib.unified_diff(
            [repr(r) for r in want_dropped], [repr(r) for r in got_dropped],
            'expected', 'actual', lineterm=''))
    return problems


def printed_entries_incomplete(stdout, roots, rewritten=()):
    """Every entry named on a printed line must be complete on disk, and a
    copy the same bytes as its source unless it was written renamed."""
    a, b, to = roots
    problems = []
    listed_a = set(os.listdir(os.path.join(a, 'Annotations'))) \
        if os.path.isdir(os.path.join(a, 'Annotations')) else set()
    for line in stdout.splitlines():
        name, _, verb = (os.fsdecode(line) if PY3 else line).rpartition(' ')
        annotation = os.path.join(to, 'Annotations', name)
        if os.path.isdir(annotation):  # a copy into a directory lands inside it
            annotation = os.path.join(annotation, name)
        image = os.path.join(to, 'JPEGImages', stem_of(name) + '.jpg')
        if os.path.isdir(image):
            image = os.path.join(image, stem_of(name) + '.jpg')
        if verb not in ('merged', 'copied'):
            problems.append('printed line %r names no handled entry' % line)
        elif not os.path.isfile(annotation) or not os.path.isfile(image):
            problems.append('printed entry %r is incomplete on disk' % name)
        elif verb == 'copied' and name not in rewritten:
            source = os.path.join(a if name in listed_a else b, 'Annotations', name)
            if not os.path.isfile(source):
                problems.append('copied entry %r has no source file' % name)
                continue
            with open(source, 'rb') as f, open(annotation, 'rb') as g:
                if f.read() != g.read():
                    problems.append('copied entry %r differs from its source' % name)
    return problems


def file_system_is_case_sensitive():
    probe = tempfile.mkdtemp(prefix='corvane-diff-case-')
    try:
        open(os.path.join(probe, 'Aa'), 'w').close()
        return not os.path.exists(os.path.join(probe, 'aA'))
    finally:
        shutil.rmtree(probe)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--corvane', required=True, help='the corvane command to test')
    parser.add_argument('--seeds', type=int, default=300, help='how many seeds to run')
    parser.add_argument('--first-seed', type=int, default=1, help='the first seed')
    parser.add_argument('--seed', type=int, help='replay this one seed')
    parser.add_argument('--keep', action='store_true',
                        help='keep each generated pair and output, and say where')
    args = parser.parse_args()

    corvane = os.path.abspath(args.corvane)
    seeds = [args.seed] if args.seed is not None else \
        range(args.first_seed, args.first_seed + args.seeds)
    os.umask(UMASK)
    case_sensitive = file_system_is_case_sensitive()
    scratch = tempfile.mkdtemp(prefix='corvane-diff-scratch-')
    failed, outcomes = [], {}
    started = time.time()
    try:
        for seed in seeds:
            problems, label, faults = check(seed, corvane, scratch, case_sensitive, args.keep)
            outcomes[label] = outcomes.get(label, 0) + 1
            if problems:
                failed.append(seed)
                print('FAIL seed %d' % seed)
                print('  replay: %s %s --corvane %s --seed %d --keep'
                      % (sys.executable, os.path.abspath(__file__), corvane, seed))
                print('  faults: %s' % ('; '.join(faults) or 'none'))
                for p in problems:
                    print('  ' + p)
                sys.stdout.flush()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print('%d seeds in %.1f s, %d failed%s' % (
        len(seeds), time.time() - started, len(failed),
        (': ' + ' '.join(map(str, failed))) if failed else ''))
    for label in sorted(outcomes, key=lambda l: (l != 'exit 0', l)):
        print('  %5d  %s' % (outcomes[label], label))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())

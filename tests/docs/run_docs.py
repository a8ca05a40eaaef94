"""Runs the commands of the user's documents and checks what they print.

    python run_docs.py COMMAND SOURCE_DIR DOCUMENT...

Every ```console block of each DOCUMENT (relative to SOURCE_DIR) is run with
bash, as a user would type it at the top of a fresh clone: in a temporary
directory holding a copy of the clone's examples/ and scripts/, with
COMMAND's directory first on PATH as the installed `corvane`, and stderr
shown with stdout.  A block is one shell session: `$ ` begins a command (a
line ending in `\` goes on), and the lines under it are what it prints,
stdout and stderr together.  They are compared in any order, since the
listings' order is the file system's; `...` in a line stands for any text.
A block right under the line `<!-- output on Python 3 -->` is compared only
when this interpreter is 3 (elsewhere its commands still run).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

PY3 = sys.version_info[0] >= 3
ONLY_ON_3 = '<!-- output on Python 3 -->'
# Printed between two commands' output; no command prints it.
MARK = '\x1ecorvane-docs-command\x1e'
ARGS = None


def blocks(text):
    """Yields (first line number, commands, outputs, compared) for each
    console block: commands[i] printed outputs[i], a list of lines."""
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        if lines[i].strip() != '```console':
            i += 1
            continue
        compared = PY3 or i == 0 or lines[i - 1].strip() != ONLY_ON_3
        start, commands, outputs = i + 1, [], []
        i += 1
        while i < len(lines) and lines[i].strip() != '```':
            line = lines[i]
            if line.startswith('$ '):
                command = line[2:]
                while command.endswith('\\') and i + 1 < len(lines):
                    i += 1
                    command += '\n' + lines[i]
                commands.append(command)
                outputs.append([])
            elif commands:
                outputs[-1].append(line)
            i += 1
        yield start + 1, commands, outputs, compared
        i += 1


def matches(expected, actual):
    """Whether the lines are the same in some order, `...` standing for any text."""
    actual = sorted(actual)
    patterns = []
    for line in sorted(expected):
        if '...' in line:
            patterns.append(re.compile('^' + '.*'.join(re.escape(p) for p in line.split('...'))
                                       + '$'))
        elif line in actual:
            actual.remove(line)
        else:
            return False
    for pattern in patterns:
        found = [line for line in actual if pattern.match(line)]
        if not found:
            return False
        actual.remove(found[0])
    return not actual


def session(commands, cwd):
    """Runs the commands in one bash session; returns the lines each printed."""
    script = ''.join('{ %s\n} 2>&1; status=$?; printf "%s\\n"; (exit $status)\n' % (c, MARK)
                     for c in commands)
    env = dict((k, v) for k, v in os.environ.items()
               if k not in ('PYTHONPATH', 'PYTHONHOME', 'PYTHONUSERBASE', 'CDPATH'))
    build = os.path.dirname(os.path.abspath(ARGS.command))
    env.update(PATH=build + os.pathsep + env.get('PATH', ''), TMPDIR=os.path.join(cwd, 'tmp'),
               CORVANE_BUILD_DIR=build, LC_ALL='C.UTF-8')
    os.mkdir(env['TMPDIR'])
    child = subprocess.Popen(['timeout', '300', 'bash', '-c', script], cwd=cwd, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = child.communicate()[0]
    if PY3:
        out = out.decode('utf-8', 'surrogateescape')
    parts = out.split(MARK + '\n')
    return [part.splitlines() for part in parts[:-1]] + \
        ([parts[-1].splitlines()] if parts[-1] else [])


class Documents(unittest.TestCase):

    def test_every_console_block_prints_what_it_shows(self):
        checked = 0
        for document in ARGS.documents:
            with open(os.path.join(ARGS.source_dir, document)) as f:
                text = f.read()
            for line, commands, outputs, compared in blocks(text):
                where = '%s:%d' % (document, line)
                self.assertTrue(commands, where + ': a console block without a command')
                clone = tempfile.mkdtemp(prefix='corvane-docs-')
                self.addCleanup(shutil.rmtree, clone, True)
                for tree in ('examples', 'scripts'):
                    shutil.copytree(os.path.join(ARGS.source_dir, tree),
                                    os.path.join(clone, tree), symlinks=True)
                printed = session(commands, clone)
                self.assertEqual(len(printed), len(commands),
                                 '%s: the session ended early:\n%s' % (where, printed))
                if not compared:
                    continue
                for command, shown, got in zip(commands, outputs, printed):
                    self.assertTrue(matches(shown, got), '%s: `%s` printed\n%s\nnot\n%s' % (
                        where, command, '\n'.join(got), '\n'.join(shown)))
                checked += 1
        self.assertTrue(checked, 'no console block in ' + ' '.join(ARGS.documents))


def main():
    global ARGS

    class Args(object):
        pass
    ARGS = Args()
    ARGS.command, ARGS.source_dir = sys.argv[1], sys.argv[2]
    ARGS.documents = sys.argv[3:]
    result = unittest.main(argv=[sys.argv[0], '-v'], exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == '__main__':
    main()

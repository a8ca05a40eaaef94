// When the native equivalents stand in, in-process: every copy, parse,
// write and path operation while nothing they stand in for is replaced, and
// none of the ones a replacement reaches, whether it was installed before
// the run or in the middle of it.  The output is the same either way.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <functional>

#include "host/ops.h"
#include "host/strings.h"
#include "native/expat.h"
#include "native/native.h"
#include "tests/support/embedded.h"
#include "tests/support/files.h"

#ifndef CORVANE_NATIVE
#define CORVANE_NATIVE 1
#endif

namespace corvane::testing {
namespace {

// Python helpers: replace(owner, name) puts a pass-through wrapper in place
// of owner.name, remembering the very object it replaces; restore() puts
// every one back, so that later tests meet the interpreter's own objects.
constexpr const char* kHelpers = R"(
try:
    import __builtin__ as builtins
except ImportError:
    import builtins
import io, os, shutil, stat, sys
import xml.etree.ElementTree as ET
_replaced = []
_calls = []
_missing = object()
def passing_through(name, through):
    def wrapper(*args, **kwargs):
        _calls.append(name)
        return through(*args, **kwargs)
    return wrapper
def replace(owner, name, *value):
    if name in ('func_code', '__code__', '__kwdefaults__'):
        original = getattr(owner, name)
    else:
        namespace = owner if isinstance(owner, dict) else vars(owner)
        original = namespace.get(name, _missing)
    _replaced.append((owner, name, original))
    if not value:
        value = (passing_through(name, getattr(owner, name)),)
    if isinstance(owner, dict):
        owner[name] = value[0]
    else:
        setattr(owner, name, value[0])
def restore():
    while _replaced:
        owner, name, original = _replaced.pop()
        if original is _missing:
            if isinstance(owner, dict): del owner[name]
            else: delattr(owner, name)
        elif isinstance(owner, dict):
            owner[name] = original
        else:
            setattr(owner, name, original)
    del _calls[:]
class _OnFirstLine(object):
    def __init__(self, out, action): self.out, self.action = out, action
    def write(self, text):
        if self.action:
            action, self.action = self.action, None
            action()
        self.out.write(text)
def on_first_line(action):
    sys.stdout = _OnFirstLine(sys.stdout, action)
)";

// Everything the equivalents reach, replaced by a pass-through: the whole
// run on the interpreter's own path.
constexpr const char* kAllOnTheHost =
    "\nreplace(builtins, 'open')\nreplace(os.path, 'join')\nreplace(os.path, 'splitext')\n";

struct Counts {
  long copy, parse, write, path;
};

struct Case {
  const char* title;
  const char* replace;  // Python run before the merge, with the helpers above
  Counts taken;         // native calls expected, when built with them
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.title; }

// 3 names in both inputs, 2 only in the first, 2 only in the second.
// Copies: the image of every first-input entry, then the annotations and
// images of the entries only one input has.
constexpr long kCopies = 5 + 2 + 2 * 2;
constexpr long kParses = 2 * 3;
constexpr long kWrites = 3;
// Joins: the 6 layout paths; 4 per first-input entry and 1 more per merge;
// 4 per second-input entry copied.  Splits: one per entry handled.
constexpr long kSplits = 5 + 2;
constexpr long kPaths = 6 + 5 * 4 + 3 + 2 * 4 + kSplits;
// Taken by every copy the replacement does not see.
constexpr long kUnseen = -1;

const Case kCases2[] = {
    {"nothing replaced", "", {kCopies, kParses, kWrites, kPaths}},
    {"shutil.copyfile", "replace(shutil, 'copyfile')", {0, kParses, kWrites, kPaths}},
    {"shutil.copymode", "replace(shutil, 'copymode')", {0, kParses, kWrites, kPaths}},
    {"shutil._samefile", "replace(shutil, '_samefile')", {0, kParses, kWrites, kPaths}},
    {"os.stat", "replace(os, 'stat')", {0, kParses, kWrites, kPaths}},
    {"os.chmod", "replace(os, 'chmod')", {0, kParses, kWrites, kPaths}},
    {"os.path.isdir", "replace(os.path, 'isdir')", {0, kParses, kWrites, kPaths}},
    {"os.path.samestat", "replace(os.path, 'samestat')", {0, kParses, kWrites, kPaths}},
    {"stat.S_IFMT", "replace(stat, 'S_IFMT')", {0, kParses, kWrites, kPaths}},
    {"stat.S_IFIFO", "replace(stat, 'S_IFIFO', stat.S_IFIFO | 0)", {kCopies, kParses, kWrites, kPaths}},
    {"the builtin open", "replace(builtins, 'open')", {0, 0, 0, kPaths}},
    {"open in shutil's namespace", "replace(vars(shutil), 'open', lambda *a: open(*a))",
     {0, kParses, kWrites, kPaths}},
    {"__import__", "replace(builtins, '__import__')", {kCopies, 0, kWrites, kPaths}},
    {"ET.parse", "replace(ET, 'parse')", {kCopies, 0, kWrites, kPaths}},
    {"ET.ElementTree.parse", "replace(ET.ElementTree, 'parse')", {kCopies, 0, 0, kPaths}},
    {"ET.XMLParser._start_list", "replace(ET.XMLParser, '_start_list')",
     {kCopies, 0, kWrites, kPaths}},
    {"ET.TreeBuilder.data", "replace(ET.TreeBuilder, 'data')", {kCopies, 0, kWrites, kPaths}},
    {"a method's code", "replace(vars(ET.Element)['append'], 'func_code', "
                        "(lambda self, element: self._children.append(element)).func_code)",
     {kCopies, 0, 0, kPaths}},
    {"a subclass as ET.Element", "replace(ET, 'Element', type('Element', (ET.Element,), {}))",
     {kCopies, 0, 0, kPaths}},
    {"a class attribute added", "replace(ET.Element, 'extra', 1)", {kCopies, 0, 0, kPaths}},
    {"ET._escape_cdata", "replace(ET, '_escape_cdata')", {kCopies, kParses, 0, kPaths}},
    {"ET._serialize_xml", "replace(ET, '_serialize_xml')", {kCopies, kParses, 0, kPaths}},
    {"ET.QName", "replace(ET, 'QName', type('QName', (ET.QName,), {}))", {kCopies, kParses, 0, kPaths}},
    {"a registered namespace prefix", "ET.register_namespace('q', 'http://q')",
     {kCopies, kParses, kWrites, kPaths}},
    {"os.path.join", "replace(os.path, 'join')", {kCopies, kParses, kWrites, kSplits}},
    // sys.stdout replaces something at the first line it is given: the
    // copies before it are native, none after (each replacement is called
    // once by each copy of the interpreter's).  Found the same way at every
    // call until then: the function itself, a builtin found in the same
    // place, a builtin that a global of the same name now hides.
    {"shutil.copy in the middle of the run", "on_first_line(lambda: replace(shutil, 'copy'))",
     {kUnseen, kParses, kWrites, kPaths}},
    {"os.chmod in the middle of the run", "on_first_line(lambda: replace(os, 'chmod'))",
     {kUnseen, kParses, kWrites, kPaths}},
    // The same function object, found where it always was, with other code.
    {"a function's code in the middle of the run",
     "def _logged_copymode(src, dst):\n"
     "    _calls_log.append('copymode')\n"
     "    os.chmod(dst, stat.S_IMODE(os.stat(src).st_mode))\n"
     "replace(vars(shutil), '_calls_log', _calls)\n"
     "on_first_line(lambda: replace(shutil.copymode, 'func_code', _logged_copymode.func_code))\n",
     {kUnseen, kParses, kWrites, kPaths}},
    {"open in shutil's namespace in the middle of the run",
     "def _counted_open(*args):\n"
     "    if args[1:] == ('rb',): _calls.append('open')\n"
     "    return open(*args)\n"
     "on_first_line(lambda: replace(vars(shutil), 'open', _counted_open))\n",
     {kUnseen, kParses, kWrites, kPaths}},
};

// On 3 every operation has an equivalent.  The parse reaches the builtin
// open and the ElementTree class, whose whole namespace is checked (its
// write included), and is the accelerator's parser's only.
const Case kCases3[] = {
    {"nothing replaced", "", {kCopies, kParses, kWrites, kPaths}},
    {"shutil.copyfile", "replace(shutil, 'copyfile')", {0, kParses, kWrites, kPaths}},
    {"shutil.copymode", "replace(shutil, 'copymode')", {0, kParses, kWrites, kPaths}},
    {"shutil._samefile", "replace(shutil, '_samefile')", {0, kParses, kWrites, kPaths}},
    {"shutil._stat", "replace(shutil, '_stat')", {0, kParses, kWrites, kPaths}},
    {"shutil._fastcopy_sendfile", "replace(shutil, '_fastcopy_sendfile')", {0, kParses, kWrites, kPaths}},
    {"the kernel's copy turned off", "replace(shutil, '_USE_CP_SENDFILE', False)", {0, kParses, kWrites, kPaths}},
    {"os.stat", "replace(os, 'stat')", {0, kParses, kWrites, kPaths}},
    {"os.fstat", "replace(os, 'fstat')", {0, kParses, kWrites, kPaths}},
    {"os.sendfile", "replace(os, 'sendfile')", {0, kParses, kWrites, kPaths}},
    {"os.chmod", "replace(os, 'chmod')", {0, kParses, kWrites, kPaths}},
    {"os.path.isdir", "replace(os.path, 'isdir')", {0, kParses, kWrites, kPaths}},
    {"os.path.samefile", "replace(os.path, 'samefile')", {0, kParses, kWrites, kPaths}},
    // samefile calls the samestat of its own module, not os.path's.
    {"os.path.samestat", "replace(os.path, 'samestat')", {kCopies, kParses, kWrites, kPaths}},
    {"stat.S_ISFIFO", "replace(stat, 'S_ISFIFO')", {0, kParses, kWrites, kPaths}},
    {"stat.S_IMODE", "replace(stat, 'S_IMODE')", {0, kParses, kWrites, kPaths}},
    {"sys.audit", "replace(sys, 'audit')", {0, kParses, kWrites, kPaths}},
    {"the builtin open", "replace(builtins, 'open')", {0, 0, 0, kPaths}},
    {"open in shutil's namespace", "replace(vars(shutil), 'open', lambda *a: open(*a))",
     {0, kParses, kWrites, kPaths}},
    {"a keyword default", "replace(shutil.copy, '__kwdefaults__', {'follow_symlinks': False})",
     {0, kParses, kWrites, kPaths}},
    {"a function's code", "replace(shutil.copymode, '__code__', "
                          "(lambda src, dst, *, follow_symlinks=True: None).__code__)",
     {0, kParses, kWrites, kPaths}},
    // What the parse reaches: its function, the tree's class (whose parse
    // the write shares), the parser's class, the builtins it looks up.
    {"ET.parse", "replace(ET, 'parse')", {kCopies, 0, kWrites, kPaths}},
    {"ET.ElementTree.parse", "replace(ET.ElementTree, 'parse')", {kCopies, 0, 0, kPaths}},
    {"ET.ElementTree.__init__", "replace(ET.ElementTree, '__init__')", {kCopies, 0, 0, kPaths}},
    {"ET.XMLParser", "replace(ET, 'XMLParser')", {kCopies, 0, kWrites, kPaths}},
    {"hasattr in ET's namespace", "replace(vars(ET), 'hasattr', lambda *a: hasattr(*a))",
     {kCopies, 0, kWrites, kPaths}},
    // The accelerator's parser makes its elements itself: ET's Element is
    // the write's alone.
    {"ET.Element", "replace(ET, 'Element', type('Element', (ET.Element,), {}))",
     {kCopies, kParses, 0, kPaths}},
    // What the write reaches: its functions, its context manager's classes
    // and their metaclass, the file's codec, and the elements themselves.
    {"ET.ElementTree.write", "replace(ET.ElementTree, 'write')", {kCopies, 0, 0, kPaths}},
    {"its keyword default", "replace(ET.ElementTree.write, '__kwdefaults__', "
                            "{'short_empty_elements': False})",
     {kCopies, 0, 0, kPaths}},
    {"ET._get_writer", "replace(ET, '_get_writer')", {kCopies, kParses, 0, kPaths}},
    {"the generator it decorates",
     "replace(ET._get_writer.__closure__[0].cell_contents, '__code__', "
     "(lambda file_or_filename, encoding: (yield (lambda text: None), encoding)).__code__)",
     {kCopies, kParses, 0, kPaths}},
    {"ET._namespaces", "replace(ET, '_namespaces')", {kCopies, kParses, 0, kPaths}},
    {"ET._escape_attrib", "replace(ET, '_escape_attrib')", {kCopies, kParses, 0, kPaths}},
    {"ET._serialize", "replace(ET, '_serialize', type('D', (dict,), {})(ET._serialize))",
     {kCopies, kParses, 0, kPaths}},
    {"open in ET's namespace", "replace(vars(ET), 'open', lambda *a, **k: open(*a, **k))",
     {kCopies, 0, 0, kPaths}},
    {"contextlib._GeneratorContextManager.__exit__",
     "import contextlib\nreplace(contextlib._GeneratorContextManager, '__exit__')",
     {kCopies, kParses, 0, kPaths}},
    {"its base's __init__",
     "import contextlib\nreplace(contextlib._GeneratorContextManagerBase, '__init__')",
     {kCopies, kParses, 0, kPaths}},
    {"a builtin in contextlib's namespace",
     "import contextlib\nreplace(vars(contextlib), 'next', lambda *a: next(*a))",
     {kCopies, kParses, 0, kPaths}},
    {"the metaclass's call", "import abc\nreplace(abc.ABCMeta, '__call__', "
                             "lambda cls, *a, **k: type.__call__(cls, *a, **k))",
     {kCopies, kParses, 0, kPaths}},
    {"abc.ABCMeta.register", "import abc\nreplace(abc.ABCMeta, 'register')", {kCopies, kParses, 0, kPaths}},
    {"the codec's incremental encoder",
     "import codecs\nreplace(codecs.IncrementalEncoder, '__init__')", {kCopies, kParses, 0, kPaths}},
    // What the paths reach: posixpath's join and splitext, os.fspath,
    // _get_sep and genericpath._splitext.
    {"os.path.join", "replace(os.path, 'join')", {kCopies, kParses, kWrites, kSplits}},
    {"os.fspath", "replace(os, 'fspath')", {kCopies, kParses, kWrites, 0}},
    {"posixpath._get_sep", "replace(os.path, '_get_sep')", {kCopies, kParses, kWrites, kSplits}},
    {"genericpath._splitext", "import genericpath\nreplace(genericpath, '_splitext')",
     {kCopies, kParses, kWrites, kPaths - kSplits}},
    {"a registered namespace prefix", "ET.register_namespace('q', 'http://q')",
     {kCopies, kParses, kWrites, kPaths}},
    {"elements of a subclass",
     "_parser = ET.XMLParser\n_Sub = type('Element', (ET.Element,), {})\n"
     "replace(ET, 'XMLParser', lambda: _parser(target=ET.TreeBuilder(element_factory=_Sub)))",
     {kCopies, 0, 0, kPaths}},
    {"the pure Python elements",
     "_parser = ET.XMLParser\n"
     "replace(ET, 'XMLParser', lambda: _parser(target=ET.TreeBuilder(element_factory=ET._Element_Py)))",
     {kCopies, 0, 0, kPaths}},
    {"shutil.copy in the middle of the run",
     "class _Out(object):\n"
     "    def __init__(self, out): self.out = out\n"
     "    def write(self, text):\n"
     "        if not _replaced: replace(shutil, 'copy')\n"
     "        return self.out.write(text)\n"
     "    def flush(self): self.out.flush()\n"
     "sys.stdout = _Out(sys.stdout)\n",
     {kUnseen, kParses, kWrites, kPaths}},
};

#if PY_MAJOR_VERSION < 3
const auto& kCases = kCases2;
#else
const auto& kCases = kCases3;
#endif

class NativeTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    exec(kHelpers);
    const std::string doc1 = annotation("annotation", {object("car")});
    const std::string doc2 =
        "<r xmlns:q=\"http://q\"><object q:k=\"v\"><name>d\xc3\xa9</name></object></r>";
    make_dataset(dir_ / "a", {{{"m1.xml", doc1}, {"m2.xml", doc1}, {"m3.xml", doc1},
                               {"f1.xml", doc1}, {"f2.xml", doc1}}});
    make_dataset(dir_ / "b", {{{"m1.xml", doc2}, {"m2.xml", doc2}, {"m3.xml", doc2},
                               {"s1.xml", doc2}, {"s2.xml", doc2}}});
    // The interpreter's own parse loads pyexpat and its write looks its
    // codec up; make sure both are done, as in a run after its first merge.
    exec("import xml.etree.ElementTree as ET, io\n"
         "ET.parse(io.BytesIO(b'<a/>'))\n"
         "ET.ElementTree(ET.Element('a')).write(io.BytesIO())\n"
         "from xml.parsers import expat\n");
  }
  void TearDown() override {
    native::timings = nullptr;
    exec("restore()\nET._namespace_map.pop('http://q', None)\n");
  }

  // The merge with `replacements` installed; the calls of each kind taken
  // natively.  Fills what it printed and how often a replacement was called.
  Counts merge_counting(const std::string& replacements, const std::string& output,
                        std::string* printed, long* replacement_calls) {
    native::Timings timings;
    native::timings = &timings;
    set_argv({"corvane", (dir_ / "a").string(), (dir_ / "b").string(), (dir_ / output).string()});
    InitOutcome outcome = run_init(Switch::kOn, true, replacements);
    native::timings = nullptr;
    EXPECT_FALSE(outcome.failed) << outcome.exception << ": " << outcome.message;
    *printed = outcome.printed;
    *replacement_calls = long_value(eval("len(_calls)"));
    exec("restore()\n");
    return {timings.copy.taken, timings.parse.taken, timings.write.taken, timings.path.taken};
  }

  TempDir dir_;
};

TEST_P(NativeTest, StandsInOnlyWhileNothingItReachesIsReplaced) {
  const Case& c = GetParam();
  std::string printed, printed_on_host;
  long calls, calls_on_host;
  Counts taken = merge_counting(c.replace, "out", &printed, &calls);
  Counts expected = c.taken;
  if (expected.copy == kUnseen) {
    // Installed after the first line, the replacement still has copies to see.
    EXPECT_GT(calls, 0);
    expected.copy = kCopies - calls;
  }
  if (!CORVANE_NATIVE) expected = {0, 0, 0, 0};
  EXPECT_EQ(taken.copy, expected.copy);
  EXPECT_EQ(taken.parse, expected.parse);
  EXPECT_EQ(taken.write, expected.write);
  EXPECT_EQ(taken.path, expected.path);

  // The same run wholly on the interpreter's path gives the same lines and
  // the same files.
  Counts on_host = merge_counting(std::string(c.replace) + kAllOnTheHost, "host", &printed_on_host,
                                  &calls_on_host);
  EXPECT_EQ(on_host.copy + on_host.parse + on_host.write + on_host.path, 0);
  EXPECT_EQ(printed, printed_on_host);
  EXPECT_EQ(snapshot(dir_ / "out"), snapshot(dir_ / "host"));
}

INSTANTIATE_TEST_SUITE_P(Replacements, NativeTest, ::testing::ValuesIn(kCases));

#if PY_MAJOR_VERSION >= 3
// An audit hook sees the events of the interpreter's own operations: with
// one installed the equivalents step aside, so that it sees every event, in
// order, with the arguments the run without them gives it.  A hook stays
// for the life of the process: a fresh one for this test.
class AuditHook : public NativeTest {
 protected:
  // The run with the hook installed, then wholly on the interpreter's path:
  // whether the equivalents took nothing and the hook saw the same.
  bool sees_the_same() {
    // What the run does to the dataset's files, not the imports it makes.
    set_global("_dir", dir_.path().string());
    exec("_events = []\n"
         "def _hook(event, args):\n"
         "    seen = repr((event, args))\n"
         "    if _dir in seen: _events.append(seen)\n"
         "sys.addaudithook(_hook)\n");
    std::string printed, printed_on_host;
    long calls;
    Counts taken = merge_counting("", "out", &printed, &calls);
    set_global("_out", (dir_ / "out").string());
    set_global("_host", (dir_ / "host").string());
    exec("_seen = [e.replace(_out, _host) for e in _events]\ndel _events[:]\n");
    merge_counting(kAllOnTheHost, "host", &printed_on_host, &calls);
    bool same = truth(eval("len(_seen) > 0 and _seen == _events"));
    return same && taken.copy + taken.parse + taken.write + taken.path == 0 &&
           printed == printed_on_host;
  }
};

TEST_F(AuditHook, SeesTheEventsOfTheRunWithoutTheEquivalents) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(sees_the_same() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}
#endif

// --- what the thread is doing -------------------------------------------------

// One equivalent on a small fixture: `prepare` resolves the operation as the
// run would and makes its arguments; `call` hands them to the equivalent,
// true when it did the operation.
struct Operation {
  const char* title;
  const char* operation;  // Python expression
  std::vector<const char*> arguments;  // names of the fixture's paths, or texts
  bool (*call)(const std::vector<Ref>& values);
};

void PrintTo(const Operation& o, std::ostream* os) { *os << o.title; }

const Operation kOperations2[] = {
    {"copy", "shutil.copy", {"a.jpg", "copied.jpg"},
     [](const std::vector<Ref>& v) { return native::copy(v[0].get(), v[1].get(), v[2].get()); }},
    {"parse", "ET.parse", {"a.xml"},
     [](const std::vector<Ref>& v) { return static_cast<bool>(native::parse(v[0].get(), v[1].get())); }},
    {"write", "ET.parse(_document).write", {"written.xml"},
     [](const std::vector<Ref>& v) { return native::write(v[0].get(), v[1].get()); }},
    {"join", "os.path.join", {"", "a.xml"},
     [](const std::vector<Ref>& v) {
       return static_cast<bool>(native::join(v[0].get(), v[1].get(), v[2].get()));
     }},
    {"splitext", "os.path.splitext", {"a.xml"},
     [](const std::vector<Ref>& v) { return static_cast<bool>(native::splitext(v[0].get(), v[1].get())); }},
};

#if PY_MAJOR_VERSION < 3
const auto& kOperations = kOperations2;
#else
// All but the parse.
const Operation kOperations[] = {kOperations2[0], kOperations2[2], kOperations2[3], kOperations2[4]};
#endif

class OperationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "a.jpg", std::string(1 << 20, 'j'));
    write_file(dir_ / "a.xml", annotation("annotation", {object("car")}));
    // The interpreter's own first parse and write, as in a run after its
    // first merge.
    set_global("_document", (dir_ / "a.xml").string());
    exec("import io, os, shutil\nimport xml.etree.ElementTree as ET\n"
         "ET.parse(_document).write(io.BytesIO())\n");
  }

  // The operation, then each argument: a path in the fixture's directory.
  std::vector<Ref> prepare(const Operation& o) {
    std::vector<Ref> values;
    values.push_back(eval(o.operation));
    for (const char* name : o.arguments)
      values.push_back(str_from((dir_ / name).string()));
    return values;
  }

  TempDir dir_;
};

class Interrupted : public OperationTest, public ::testing::WithParamInterface<Operation> {};

// An interrupt waiting when an equivalent runs: it hands the call back and
// leaves the interrupt waiting, so that the interpreter's operation raises
// KeyboardInterrupt with its own traceback.
TEST_P(Interrupted, HandsTheCallBackWithTheInterruptStillWaiting) {
  const Operation& o = GetParam();
  std::vector<Ref> values = prepare(o);
  EXPECT_EQ(o.call(values), CORVANE_NATIVE != 0) << "with nothing waiting";
  PyErr_SetInterrupt();
  EXPECT_FALSE(o.call(values));
  EXPECT_FALSE(PyErr_Occurred());
  EXPECT_EQ(PyErr_CheckSignals(), -1);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyboardInterrupt));
  PyErr_Clear();
}

INSTANTIATE_TEST_SUITE_P(Operations, Interrupted, ::testing::ValuesIn(kOperations));

// Sizes about the block a copy reads and writes at once (64 KiB): below it
// one read and one write, above it the kernel's copy.  Each copy is the
// source's bytes and mode bits.
class CopiedSize : public OperationTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(CopiedSize, IsTheSourcesBytesAndMode) {
  if (!CORVANE_NATIVE) GTEST_SKIP() << "built without the equivalents";
  std::string content(GetParam(), '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  write_file(dir_ / "a.jpg", content);
  fs::permissions(dir_ / "a.jpg", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::others_exec);
  std::vector<Ref> values = prepare(kOperations2[0]);
  ASSERT_TRUE(kOperations2[0].call(values));
  EXPECT_EQ(read_file(dir_ / "copied.jpg"), content);
  EXPECT_EQ(fs::status(dir_ / "copied.jpg").permissions(), fs::status(dir_ / "a.jpg").permissions());
}

INSTANTIATE_TEST_SUITE_P(Sizes, CopiedSize,
                         ::testing::Values(0, 1, 4096, 65535, 65536, 65537, 3 * 65536 + 7));

// Before the interpreter is finalised the equivalents let go of what they
// hold of it: the private copies hold the live os, and with it whatever a
// replaced os function keeps.  Every equivalent declines afterwards.  In a child: the release is for
// the rest of the process.
TEST_F(OperationTest, ReleaseLetsGoOfTheInterpretersObjects) {
  if (!CORVANE_NATIVE) GTEST_SKIP() << "built without the equivalents";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool right = true;
        std::vector<std::vector<Ref>> prepared;
        for (const Operation& o : kOperations) {
          prepared.push_back(prepare(o));
          right = right && o.call(prepared.back());
        }
        exec("import gc, os, sys\n_before = sys.getrefcount(os)\n");
        native::release();
        exec("gc.collect()\n_after = sys.getrefcount(os)\n");
        right = right && PyObject_IsTrue(eval("_after < _before").get()) == 1;
        for (size_t i = 0; i < std::size(kOperations); ++i)
          right = right && !kOperations[i].call(prepared[i]) && !PyErr_Occurred();
        std::_Exit(right ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A profile or trace function, and a recursion limit below what the
// interpreter's own calls need from here: every equivalent declines.
struct ThreadState {
  const char* title;
  const char* set;    // Python run before the call
  const char* reset;  // and after it
};

void PrintTo(const ThreadState& s, std::ostream* os) { *os << s.title; }

const ThreadState kThreadStates[] = {
    {"profile function", "import sys\nsys.setprofile(lambda *a: None)\n", "sys.setprofile(None)\n"},
    {"trace function", "import sys\nsys.settrace(lambda *a: None)\n", "sys.settrace(None)\n"},
    {"low recursion limit", "import sys\n_limit = sys.getrecursionlimit()\nsys.setrecursionlimit(4)\n",
     "sys.setrecursionlimit(_limit)\n"},
    {"a monitoring tool (3.12 on; before it, a profile function)",
     "import sys\n"
     "if hasattr(sys, 'monitoring'): sys.monitoring.use_tool_id(3, 'probe')\n"
     "else: sys.setprofile(lambda *a: None)\n",
     "if hasattr(sys, 'monitoring'): sys.monitoring.free_tool_id(3)\n"
     "else: sys.setprofile(None)\n"},
};

class InThreadState
    : public OperationTest,
      public ::testing::WithParamInterface<std::tuple<Operation, ThreadState>> {};

TEST_P(InThreadState, EveryEquivalentDeclines) {
  const auto& [o, state] = GetParam();
  std::vector<Ref> values = prepare(o);
  EXPECT_EQ(o.call(values), CORVANE_NATIVE != 0) << "with nothing set";
  exec(state.set);
  bool taken = o.call(values);
  exec(state.reset);
  EXPECT_FALSE(taken);
  EXPECT_FALSE(PyErr_Occurred());
}

INSTANTIATE_TEST_SUITE_P(Operations, InThreadState,
                         ::testing::Combine(::testing::ValuesIn(kOperations),
                                            ::testing::ValuesIn(kThreadStates)));

// What the writer's equivalent makes of a tree is the interpreter's bytes;
// a tree that is not plainly the interpreter's to write as parsed is left
// to it.
struct WrittenTree {
  const char* title;
  const char* change;  // Python run on _root, the parsed document's root
  bool native;         // whether the equivalent stands in
};

void PrintTo(const WrittenTree& t, std::ostream* os) { *os << t.title; }

#if PY_MAJOR_VERSION < 3
// 2.7's writer reads an element's fields from its instance dictionary: the
// names as the interpreter sets them, the same text under another string
// object, and nothing else.
const WrittenTree kWrittenTrees[] = {
    {"as parsed", "", true},
    {"the tag under a name of its own", "_d = vars(_root)\n_tag = _d.pop('tag')\n"
                                        "_d[''.join(['ta', 'g'])] = _tag + 'x'\n", true},
    {"another field that begins like the tag", "vars(_root)['tag\\x00x'] = 'other'\n", false},
};
#else
// 3's reads the accelerator's elements through their own getters and items().
const WrittenTree kWrittenTrees[] = {
    {"as parsed", "", true},
    {"texts and values with what the writer escapes",
     "_root.text = 'a&b<c>\"\\r\\n\\t\\u00e9\\U0001F600\\ud800'\n"
     "_root.set('k', _root.text)\n_root.set('a', '')\n_root[0].tail = _root.text\n", true},
    {"names past ASCII, namespaces in attribute order",
     "_root.tag = '{http://ex.org/\\u00e9}r\\u00e9'\n_root.set('z', '1')\n"
     "_root.set('{http://www.w3.org/XML/1998/namespace}lang', 'x')\n"
     "_root.set('{http://q}k', 'v')\nET.SubElement(_root, '{http://q}e').text = ''\n"
     "ET.SubElement(_root, '{}plain')\n", true},
    {"a text that is no str", "_root.text = 5\n", false},
    {"an attribute value that is no str", "_root.set('n', 5)\n", false},
    {"a str subclass", "_root[0].tail = type('S', (str,), {})('x')\n", false},
    {"a child of a subclass", "_root.append(type('E', (ET.Element,), {})('c'))\n", false},
    {"a comment", "_root.append(ET.Comment('c'))\n", false},
    {"a name the writer cannot split", "_root.tag = '{x'\n", false},
};
#endif

class WriterFields : public OperationTest, public ::testing::WithParamInterface<WrittenTree> {};

TEST_P(WriterFields, AreTheOnesTheInterpreterReads) {
  const WrittenTree& t = GetParam();
  exec(std::string("_tree = ET.parse(_document)\n_root = _tree.getroot()\n") + t.change +
       "_written = io.BytesIO()\n"
       "try: _tree.write(_written)\n"
       "except Exception: pass\n");
  std::string bytes;
  bool made = native::serialize(eval("_tree.write").get(), &bytes);
  EXPECT_EQ(made, CORVANE_NATIVE && t.native);
  if (made) {
    EXPECT_EQ(bytes, eval_string("str(_written.getvalue().decode('ascii'))"));
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, WriterFields, ::testing::ValuesIn(kWrittenTrees));

// A signal handler that raises while the equivalents load what they compare
// against (a fresh process each, so that the load happens in it): an
// interrupt or an exit stops the call with that exception; an ordinary
// exception only leaves the equivalents off.
struct LoadCase {
  const char* raised;
  PyObject** stop;  // the exception the call stops with, or nullptr
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.raised; }

const LoadCase kLoadCases[] = {
    {"KeyboardInterrupt", &PyExc_KeyboardInterrupt},
    {"SystemExit(3)", &PyExc_SystemExit},
    {"ValueError", nullptr},
};

class SignalWhileLoading : public ::testing::TestWithParam<LoadCase> {};

TEST_P(SignalWhileLoading, StopsOnlyForAnInterruptOrAnExit) {
  if (!CORVANE_NATIVE) GTEST_SKIP() << "built without the equivalents";
  const LoadCase& c = GetParam();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        exec(std::string("import os, signal\n"
                         "def _raise(*ignored): raise ") + c.raised + "\n"
             "signal.signal(signal.SIGUSR1, _raise)\n");
        exec("import shutil\n");
        Ref copy = eval("shutil.copy");
        Ref a = eval("'no such file'");
        raise(SIGUSR1);  // its handler runs at the next instruction, inside the load
        bool stopped = false;
        bool copied = false;
        try {
          copied = native::copy(copy.get(), a.get(), a.get());
        } catch (const HostError&) {
          stopped = true;
        }
        bool right = c.stop ? stopped && PyErr_ExceptionMatches(*c.stop)
                            : !stopped && !copied && !PyErr_Occurred();
        std::_Exit(right ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Exceptions, SignalWhileLoading, ::testing::ValuesIn(kLoadCases));

// The expat table of pyexpat's capsule, used only when it is one this
// build can call: its magic, its size and the three version numbers.
struct CapsuleCase {
  const char* title;
  void (*alter)(PyExpat_CAPI* table);  // nullptr: as pyexpat made it
  bool usable;
};

void PrintTo(const CapsuleCase& c, std::ostream* os) { *os << c.title; }

const CapsuleCase kCapsuleCases[] = {
    {"as pyexpat made it", nullptr, true},
    {"another magic",
     [](PyExpat_CAPI* t) {
       static char other[] = "pyexpat.expat_CAPI 0.9";
       t->magic = other;
     },
     false},
    {"a smaller table", [](PyExpat_CAPI* t) { t->size -= 1; }, false},
    {"another major version", [](PyExpat_CAPI* t) { t->MAJOR_VERSION += 1; }, false},
    // An interpreter may bundle an expat newer than the system's header.
    {"a minor version newer than the header's",
     [](PyExpat_CAPI* t) { t->MINOR_VERSION = XML_MINOR_VERSION + 1; }, true},
    {"a micro version newer than the header's",
     [](PyExpat_CAPI* t) {
       t->MINOR_VERSION = XML_MINOR_VERSION;
       t->MICRO_VERSION = XML_MICRO_VERSION + 1;
     },
     true},
    {"a minor version older than any the header describes",
     [](PyExpat_CAPI* t) { t->MINOR_VERSION = 0; }, false},
};

class ExpatCapsule : public ::testing::TestWithParam<CapsuleCase> {};

TEST_P(ExpatCapsule, IsUsedOnlyWhenItIsOneThisBuildCanCall) {
  const CapsuleCase& c = GetParam();
  exec("import pyexpat\n_capsule = pyexpat.expat_CAPI\n");
  Ref real = eval("_capsule");
  static PyExpat_CAPI copy;  // outlives the capsule made of it
  copy = *static_cast<const PyExpat_CAPI*>(PyCapsule_GetPointer(real.get(), PyExpat_CAPSULE_NAME));
  if (c.alter) c.alter(&copy);
  Ref capsule = Ref::steal(PyCapsule_New(&copy, PyExpat_CAPSULE_NAME, nullptr));
  ASSERT_TRUE(capsule);
  Ref pyexpat = eval("pyexpat");
  ASSERT_EQ(PyObject_SetAttrString(pyexpat.get(), "expat_CAPI", capsule.get()), 0);
  const PyExpat_CAPI* table = native::interpreter_expat();
  exec("pyexpat.expat_CAPI = _capsule\n");
  EXPECT_EQ(table, c.usable ? &copy : nullptr);
}

INSTANTIATE_TEST_SUITE_P(Tables, ExpatCapsule, ::testing::ValuesIn(kCapsuleCases));

}  // namespace
}  // namespace corvane::testing

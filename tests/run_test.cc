// The merge run in-process, with the is-main switch on: the output layout,
// the two passes, the annotation merge and where each failure stops.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>

#include "tests/support/embedded.h"
#include "tests/support/files.h"

namespace corvane::testing {
namespace {

// Runs a two-input dataset merge as a module inside an embedded Python 2 interpreter and checks
// the files, printed text, exceptions and module attributes it leaves behind. A test builds its
// input trees under a temporary directory, puts the three roots into sys.argv, starts the module
// through run_init, and then reads the outcome and the output tree. The interpreter is shared
// state: names set through exec or set_global outlive a run, so a test that replaces os or sys
// members has to put them back. Inputs and argv must be in place before run_init, because the
// module does its work while it is being initialised.
class RunTest : public ::testing::Test {
 protected:
  fs::path a() const { return dir_ / "a"; }
  fs::path b() const { return dir_ / "b"; }
  fs::path out() const { return dir_ / "out"; }

  // Goes through sys.argv, so the module receives the paths as plain strings exactly as spelled
  // here. That matters to tests that compare messages or attributes with those strings. The
  // after_capture text is Python source handed to run_init; tests use it to replace or delete
  // sys.stdout for the run.
  InitOutcome merge(const fs::path& first, const fs::path& second, const fs::path& output,
                    const std::string& after_capture = "") {
    set_argv({"corvane", first.string(), second.string(), output.string()});
    return run_init(Switch::kOn, true, after_capture);
  }
  InitOutcome merge() { return merge(a(), b(), out()); }

  // Returns a set because the entry order comes from a directory listing and can't be predicted.
  // Order and repeated lines are therefore lost; tests that care about them compare
  // outcome.printed directly.
  std::set<std::string> printed_lines(const InitOutcome& outcome) const {
    std::set<std::string> lines;
    std::string rest = outcome.printed;
    // Cuts one terminated line off the front per round: "a\nb\n" gives a, then b, and leaves an
    // empty rest. Text after the last newline stays in rest and fails the check below.
    for (size_t end; (end = rest.find('\n')) != std::string::npos; rest.erase(0, end + 1))
      lines.insert(rest.substr(0, end));
    EXPECT_EQ(rest, "") << "unterminated line";
    return lines;
  }

  // The names are relative to the output root, such as JPEGImages/x.jpg. Directories and named
  // pipes don't show up in the snapshot, which the stop cases that plant one at Annotations/x.xml
  // rely on.
  std::set<std::string> output_files() const {
    std::set<std::string> names;
    for (const auto& [path, content] : snapshot(out())) names.insert(path);
    return names;
  }

  // GoogleTest builds a new fixture object for each test, so tests don't see one another's trees.
  // Loops over several cases inside one test do share it, unless they make a TempDir of their own.
  TempDir dir_;
};

// The default document: an annotation root holding one car object. Copied entries can be compared
// with it byte for byte, and merging it with itself yields two objects.
const std::string kDoc = annotation("annotation", {object("car")});

// --- output layout and arguments ---------------------------------------------

struct LayoutCase {
  const char* title;
  std::function<void(const TempDir&)> setup;
  std::vector<std::string> argv_tail;  // "a", "b", "out" name paths in the temp dir
  const char* exception;               // "" for success
  // Where the module's own traceback entry must point. It is compared only when an exception is
  // expected, so the success rows carry 0 as a filler.
  int line;
  std::vector<std::string> present;     // paths that must exist afterwards
  std::vector<std::string> absent;      // paths that must not
};

// Creates both input layouts without entries. Neither pass then has anything to handle, so a
// successful run prints nothing and only the directory handling is exercised.
void two_empty_inputs(const TempDir& d) {
  make_dataset(d / "a", {});
  make_dataset(d / "b", {});
}

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of LayoutCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.title; }

class LayoutTest : public RunTest, public ::testing::WithParamInterface<LayoutCase> {};

// Calls run_init directly instead of merge(), because the number of arguments is part of what the
// cases vary.
TEST_P(LayoutTest, CreatesWhatIsMissingOrStopsAtItsLine) {
  const LayoutCase& c = GetParam();
  c.setup(dir_);
  std::vector<std::string> argv = {"corvane"};
  // Joining with the temporary root makes the arguments absolute, so the result doesn't depend on
  // the working directory of the test process.
  for (const std::string& arg : c.argv_tail) argv.push_back((dir_ / arg).string());
  set_argv(argv);
  InitOutcome outcome = run_init(Switch::kOn);

  if (std::string(c.exception).empty()) {
    EXPECT_FALSE(outcome.failed) << outcome.exception << ": " << outcome.message;
  } else {
    EXPECT_EQ(outcome.exception, c.exception) << outcome.message;
    EXPECT_EQ(outcome.module_entry().line, c.line);
  }
  // Checked for failing cases too: the directories found afterwards show how far the run got
  // before it stopped.
  for (const std::string& p : c.present) EXPECT_TRUE(fs::exists(dir_ / p)) << p;
  for (const std::string& p : c.absent) EXPECT_FALSE(fs::exists(dir_ / p)) << p;
  EXPECT_EQ(outcome.printed, "");
}

// The three argument cases stop one step later with each argument given: argv of length 1 fails at
// 7, length 2 at 8 and length 3 at 9, before the output root exists. When an Annotations directory
// is missing, the output layout is already there, since the inputs are listed after it has been
// made.
INSTANTIATE_TEST_SUITE_P(
    Run, LayoutTest,
    ::testing::Values(
        LayoutCase{"NoArguments", two_empty_inputs, {}, "IndexError", 7, {}, {"out"}},
        LayoutCase{"OneArgument", two_empty_inputs, {"a"}, "IndexError", 8, {}, {"out"}},
        LayoutCase{"TwoArguments", two_empty_inputs, {"a", "b"}, "IndexError", 9, {}, {"out"}},
        LayoutCase{"ExtraArgumentsIgnored", two_empty_inputs, {"a", "b", "out", "more"}, "", 0,
                   {"out/JPEGImages", "out/Annotations"}, {"more"}},
        LayoutCase{"MissingRootAndParents", two_empty_inputs, {"a", "b", "x/y/out"}, "", 0,
                   {"x/y/out/JPEGImages", "x/y/out/Annotations"}, {}},
        LayoutCase{"PartialLayoutCompleted",
                   [](const TempDir& d) {
                     two_empty_inputs(d);
                     // Leaves out/Annotations missing while out/JPEGImages already holds a file.
                     // The run has to add the one and keep the other.
                     write_file(d / "out/JPEGImages/keep.jpg", "kept");
                   },
                   {"a", "b", "out"}, "", 0, {"out/Annotations", "out/JPEGImages/keep.jpg"}, {}},
        LayoutCase{"RootIsAFile",
                   [](const TempDir& d) {
                     two_empty_inputs(d);
                     // A regular file sits where the output root should be, so no directory can be
                     // made beneath it and the expected result is an OSError.
                     write_file(d / "out", "a file");
                   },
                   {"a", "b", "out"}, "OSError", 22, {"out"}, {}},
        LayoutCase{"FirstAnnotationsMissing",
                   [](const TempDir& d) {
                     two_empty_inputs(d);
                     // fs::remove deletes a directory only when it is empty, which holds here
                     // because the dataset was made without entries.
                     fs::remove(d / "a/Annotations");
                   },
                   {"a", "b", "out"}, "OSError", 26, {"out/JPEGImages", "out/Annotations"}, {}},
        LayoutCase{"SecondAnnotationsMissing",
                   [](const TempDir& d) {
                     two_empty_inputs(d);
                     // The first input still lists normally, so the failure moves on by one, from
                     // 26 to 27.
                     fs::remove(d / "b/Annotations");
                   },
                   {"a", "b", "out"}, "OSError", 27, {"out/JPEGImages", "out/Annotations"}, {}},
        LayoutCase{"SecondRootMissing", [](const TempDir& d) { make_dataset(d / "a", {}); },
                   {"a", "b", "out"}, "OSError", 27, {"out/Annotations"}, {"b"}}),
    [](const auto& info) { return std::string(info.param.title); });

// Adds to the RootIsAFile case, which checks that the path exists but not that it is still a file
// with its old content.
TEST_F(RunTest, RootFileMeansNothingIsCreated) {
  two_empty_inputs(dir_);
  write_file(out(), "a file");
  merge();
  EXPECT_TRUE(fs::is_regular_file(out()));
  EXPECT_EQ(read_file(out()), "a file");
}

// --- where a failing entry stops -------------------------------------------------

struct StopCase {
  const char* title;
  std::function<void(const TempDir&)> setup;
  const char* exception;
  int line;
  // Compared as an exact set, so a leftover or partly written extra file fails the case just as a
  // missing one does.
  std::set<std::string> output;  // files under out/ afterwards
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.title; }

class StopTest : public RunTest, public ::testing::WithParamInterface<StopCase> {};

// Each case has x.xml as its sole entry name, because the shared checks expect the failure to
// happen while that entry is being handled.
TEST_P(StopTest, LeavesWhatTheStepsBeforeWrote) {
  const StopCase& c = GetParam();
  c.setup(dir_);
  // Taken after setup, which creates the inputs, and before the run, so the comparison below
  // covers just what the merge did to them.
  auto inputs_before = snapshot(dir_ / "a");
  auto second_before = snapshot(dir_ / "b");

  InitOutcome outcome = merge();

  EXPECT_EQ(outcome.exception, c.exception) << outcome.message;
  EXPECT_EQ(outcome.module_entry().line, c.line);
  EXPECT_EQ(outcome.printed, "");
  EXPECT_EQ(output_files(), c.output);
  EXPECT_EQ(snapshot(dir_ / "a"), inputs_before);
  EXPECT_EQ(snapshot(dir_ / "b"), second_before);
  // A Python loop variable at module level stays bound when an exception leaves the loop. The
  // module must also still be in sys.modules after its initialisation failed, or this lookup would
  // raise KeyError.
  EXPECT_EQ(eval_string("sys.modules['corvane'].xml_name"), "x.xml");
}

// The object element is never closed, so the closing annotation tag doesn't match and the XML
// parser rejects the document.
const std::string kMalformed = "<annotation><object></annotation>";

// x.xml in both inputs, the one in <side> a named pipe.
void shared_entry_as_named_pipe(const TempDir& d, const std::string& side) {
  make_dataset(d / "a", {{{"x.xml", kDoc}}});
  make_dataset(d / "b", {{{"x.xml", kDoc}}});
  fs::path document = d / side / "Annotations/x.xml";
  // mkfifo fails when the path already exists, so the regular document has to go first. Opening a
  // pipe that has no writer blocks, so a run that opened it before looking at its type would hang
  // instead of reporting SpecialFileError.
  fs::remove(document);
  ASSERT_EQ(mkfifo(document.c_str(), 0600), 0);
}

// The expected files reveal the order of steps. The first pass copies the image before it touches
// the annotation, so x.jpg is present in the failures from 41 to 54. The second pass copies the
// annotation first: a failure at 62 leaves nothing, and one at 68 leaves Annotations/x.xml without
// its image.
INSTANTIATE_TEST_SUITE_P(
    Run, StopTest,
    ::testing::Values(
        StopCase{"FirstImageMissing",
                 [](const TempDir& d) {
                   // The second member of the dataset names entries that get no image, so the
                   // annotation is listed but its image can't be copied.
                   make_dataset(d / "a", {{{"x.xml", kDoc}}, {"x.xml"}});
                   make_dataset(d / "b", {});
                 },
                 "IOError", 34, {}},
        StopCase{"FirstDocumentMalformed",
                 [](const TempDir& d) {
                   make_dataset(d / "a", {{{"x.xml", kMalformed}}});
                   make_dataset(d / "b", {{{"x.xml", kDoc}}});
                 },
                 "ParseError", 41, {"JPEGImages/x.jpg"}},
        StopCase{"SecondDocumentMalformed",
                 [](const TempDir& d) {
                   make_dataset(d / "a", {{{"x.xml", kDoc}}});
                   make_dataset(d / "b", {{{"x.xml", kMalformed}}});
                 },
                 "ParseError", 43, {"JPEGImages/x.jpg"}},
        StopCase{"FirstDocumentIsANamedPipe",
                 [](const TempDir& d) { shared_entry_as_named_pipe(d, "a"); },
                 "SpecialFileError", 41, {"JPEGImages/x.jpg"}},
        StopCase{"SecondDocumentIsANamedPipe",
                 [](const TempDir& d) { shared_entry_as_named_pipe(d, "b"); },
                 "SpecialFileError", 43, {"JPEGImages/x.jpg"}},
        StopCase{"MergedWriteFails",
                 [](const TempDir& d) {
                   make_dataset(d / "a", {{{"x.xml", kDoc}}});
                   make_dataset(d / "b", {{{"x.xml", kDoc}}});
                   // A directory occupies the destination name, so opening it for writing fails.
                   // Both documents have been parsed and the image copied by then.
                   fs::create_directories(d / "out/Annotations/x.xml");
                 },
                 "IOError", 49, {"JPEGImages/x.jpg"}},
        StopCase{"MergedWriteOntoANamedPipe",
                 [](const TempDir& d) {
                   make_dataset(d / "a", {{{"x.xml", kDoc}}});
                   make_dataset(d / "b", {{{"x.xml", kDoc}}});
                   fs::create_directories(d / "out/Annotations");
                   // The pipe is on the output side here. Opening it for writing would block for
                   // want of a reader, so its type has to be noticed before the open.
                   ASSERT_EQ(mkfifo((d / "out/Annotations/x.xml").c_str(), 0600), 0);
                 },
                 "SpecialFileError", 49, {"JPEGImages/x.jpg"}},
        StopCase{"FirstAnnotationIsADirectory",
                 [](const TempDir& d) {
                   make_dataset(d / "a", {});
                   make_dataset(d / "b", {});
                   fs::create_directories(d / "a/Annotations/x.xml");
                   // make_dataset was given no entries and so wrote no image. This one is needed
                   // to get past the image copy and reach the annotation.
                   write_file(d / "a/JPEGImages/x.jpg", "image");
                 },
                 "IOError", 54, {"JPEGImages/x.jpg"}},
        StopCase{"SecondAnnotationIsADirectory",
                 [](const TempDir& d) {
                   make_dataset(d / "a", {});
                   make_dataset(d / "b", {});
                   fs::create_directories(d / "b/Annotations/x.xml");
                   // The run stops at the annotation, before this image is wanted, which is why
                   // the expected output is empty.
                   write_file(d / "b/JPEGImages/x.jpg", "image");
                 },
                 "IOError", 62, {}},
        StopCase{"SecondImageMissing",
                 [](const TempDir& d) {
                   make_dataset(d / "a", {});
                   make_dataset(d / "b", {{{"x.xml", kDoc}}, {"x.xml"}});
                 },
                 "IOError", 68, {"Annotations/x.xml"}}),
    [](const auto& info) { return std::string(info.param.title); });

// Uses the real listing order rather than the alphabetical one, since os.listdir promises no order
// and the test must know which entry comes third.
TEST_F(RunTest, EntriesBeforeAFailureAreCompleteAndTheRestUntouched) {
  // Five entries in listing order; the third has no image.
  Dataset first;
  for (const char* name : {"e1.xml", "e2.xml", "e3.xml", "e4.xml", "e5.xml"})
    first.annotations[name] = kDoc;
  make_dataset(a(), first);
  make_dataset(b(), {});
  // The inner call turns the path into a quoted Python literal, which is then pasted into the
  // listdir expression: /t/a/Annotations becomes listdir('/t/a/Annotations').
  Ref listing = eval("__import__('os').listdir(" +
                     eval_string("repr(" + std::string("'") + (a() / "Annotations").string() + "')") + ")");
  std::vector<std::string> order;
  // PyList_GetItem returns a borrowed reference and PyString_AsString a pointer into the string
  // object. Both stay valid while listing holds the list, and push_back copies the text.
  for (Py_ssize_t i = 0; i < PyList_Size(listing.get()); ++i)
    order.push_back(PyString_AsString(PyList_GetItem(listing.get(), i)));
  // Removes a file from JPEGImages, not from Annotations, so the order recorded above still
  // applies to the run.
  fs::remove(a() / "JPEGImages" / (stem_of(order[2]) + ".jpg"));

  InitOutcome outcome = merge();

  EXPECT_EQ(outcome.module_entry().line, 34);
  EXPECT_EQ(outcome.printed, order[0] + " copied\n" + order[1] + " copied\n");
  std::set<std::string> expected;
  // Two finished entries give four files. The third adds none, because its missing image is the
  // first thing the pass tries to copy.
  for (int i = 0; i < 2; ++i) {
    expected.insert("Annotations/" + order[i]);
    expected.insert("JPEGImages/" + stem_of(order[i]) + ".jpg");
  }
  EXPECT_EQ(output_files(), expected);
}

// The confirmation is printed last in each of the three branches, so a stdout that refuses writes
// must still leave both files of the entry in place.
TEST_F(RunTest, PrintFailuresComeAfterTheEntryIsComplete) {
  struct Case {
    const char* title;
    bool shared;  // entry in both inputs: the merged line of the first pass
    bool second_only;
    int line;
  };
  // Python 2's print statement reads and sets softspace on its target and sends the text through
  // write, which raises here as a full disk would.
  const std::string failing_stdout =
      "class _Refusing(object):\n"
      "    softspace = 0\n"
      "    def write(self, text): raise IOError(28, 'No space left on device')\n"
      "sys.stdout = _Refusing()\n";
  for (const Case& c : {Case{"merged", true, false, 50}, Case{"copied first", false, false, 55},
                        Case{"copied second", false, true, 69}}) {
    SCOPED_TRACE(c.title);
    // A separate directory per case keeps the files of an earlier case from satisfying the
    // existence checks below.
    TempDir d;
    make_dataset(d / "a", c.second_only ? Dataset{} : Dataset{{{"x.xml", kDoc}}});
    // With shared set, x.xml is in both inputs; with second_only it is in b alone; with neither it
    // is in a alone. Those three placements select the merged line, the second-pass line and the
    // first-pass line.
    make_dataset(d / "b", c.shared || c.second_only ? Dataset{{{"x.xml", kDoc}}} : Dataset{});
    set_argv({"corvane", (d / "a").string(), (d / "b").string(), (d / "out").string()});
    InitOutcome outcome = run_init(Switch::kOn, true, failing_stdout);
    EXPECT_EQ(outcome.exception, "IOError");
    EXPECT_EQ(outcome.module_entry().line, c.line);
    EXPECT_TRUE(fs::exists(d / "out/Annotations/x.xml"));
    EXPECT_TRUE(fs::exists(d / "out/JPEGImages/x.jpg"));
  }
}

// Deleting sys.stdout makes Python 2's print statement raise RuntimeError with this fixed text.
// The entry exists in the first input only, so the failing print is the one at 55.
TEST_F(RunTest, LostStdoutIsARuntimeError) {
  make_dataset(a(), {{{"x.xml", kDoc}}});
  make_dataset(b(), {});
  InitOutcome outcome = merge(a(), b(), out(), "del sys.stdout\n");
  // The interpreter goes on to serve other tests, so sys.stdout has to exist again before anything
  // else uses it.
  exec("sys.stdout = _saved_stdout\n");
  EXPECT_EQ(outcome.exception, "RuntimeError");
  EXPECT_EQ(outcome.message, "lost sys.stdout");
  EXPECT_EQ(outcome.module_entry().line, 55);
}

// The interpreter operations' own failures, provoked by replacing
// os.path.splitext for the run: the pair unpacking's texts, an error raised
// by the iteration itself, and a module-level name that is gone.
TEST_F(RunTest, HostOperationFailuresKeepTheirExactTexts) {
  struct Case {
    const char* splitext;  // a Python expression of the entry name `n`
    const char* exception;
    const char* message;
    int line;
  };
  // Rows differ in container type as well as length, because tuples, lists and plain iterators
  // must give the same texts, including the singular "1 value" and plural "0 values". In the last
  // row x.xml splits into x and .xml, so the run succeeds, with empty texts and a position of -1.
  const Case cases[] = {
      {"(n, '', 'extra')", "ValueError", "too many values to unpack (expected 2)", 31},
      {"[n]", "ValueError", "need more than 1 value to unpack", 31},
      {"()", "ValueError", "need more than 0 values to unpack", 31},
      {"iter([n])", "ValueError", "need more than 1 value to unpack", 31},
      {"iter([n, '', ''])", "ValueError", "too many values to unpack (expected 2)", 31},
      {"_raising_iterator()", "KeyError", "'from the iteration'", 31},
      {"_forgetting(n)", "NameError", "name 'jpg_from_1_dir' is not defined", 32},
      {"iter([n[:-4], n[-4:]])", "", "", -1},  // any iterable of two will do
  };
  make_dataset(a(), {{{"x.xml", kDoc}}});
  make_dataset(b(), {});
  // The yield after the raise makes _raising_iterator a generator function: calling it succeeds
  // and the KeyError appears when the unpacking asks for the first item. _forgetting deletes a
  // module attribute during the splitext call, so the unpacking at 31 still works and the next use
  // of the name, at 32, fails.
  exec("import os, sys\n"
       "_real_splitext = os.path.splitext\n"
       "def _raising_iterator():\n"
       "    raise KeyError('from the iteration')\n"
       "    yield\n"
       "def _forgetting(n):\n"
       "    del sys.modules['corvane'].jpg_from_1_dir\n"
       "    return _real_splitext(n)\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.splitext);
    exec(std::string("os.path.splitext = lambda n: ") + c.splitext + "\n");
    InitOutcome outcome = merge();
    // Restored before the checks and before the next case, since os.path is shared by everything
    // in the interpreter.
    exec("os.path.splitext = _real_splitext\n");
    EXPECT_EQ(outcome.exception, c.exception);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(outcome.module_entry().line, c.line);
  }
}

// --- the annotation merge ----------------------------------------------------------

TEST_F(RunTest, MergedDocumentIsTheFirstWithTheSecondRootsObjectsAppended) {
  // The size element stands between two objects so that the later tag check can tell appending at
  // the end from grouping the objects together.
  const std::string first =
      "<annotation kind=\"first\">first text<folder>f</folder><filename>x.jpg</filename>" +
      object("car") + "<size><width>4</width></size>" + object("bus") + "</annotation>";
  // Three near misses surround the two objects that count: one nested below part, one with a
  // capital O and one in a namespace. A search for direct children with the exact tag object skips
  // them.
  const std::string second =
      "<other verified=\"yes\">second text<filename>y.jpg</filename>" + object("person") +
      "<part>" + object("nested") + "</part><Object><name>cased</name></Object>"
      "<ns:object xmlns:ns=\"urn:x\"><name>spaced</name></ns:object>" + object("dog") +
      "</other>";
  make_dataset(a(), {{{"x.xml", first}}});
  make_dataset(b(), {{{"x.xml", second}}});

  InitOutcome outcome = merge();

  ASSERT_FALSE(outcome.failed) << outcome.message;
  EXPECT_EQ(outcome.printed, "x.xml merged\n");
  // Handing the path over as a global avoids quoting it inside Python source.
  set_global("_merged", (out() / "Annotations/x.xml").string());
  exec("import xml.etree.ElementTree as _ET\n"
       "_root = _ET.parse(_merged).getroot()\n");
  EXPECT_EQ(eval_string("(_root.tag, _root.attrib, _root.text)"),
            "('annotation', {'kind': 'first'}, 'first text')");
  // Five children come from the first document in their old order, followed by two objects from
  // the second. Its filename and part elements are not carried over.
  EXPECT_EQ(eval_string("[c.tag for c in _root]"),
            "['folder', 'filename', 'object', 'size', 'object', 'object', 'object']");
  EXPECT_EQ(eval_string("[o.findtext('name') for o in _root.findall('object')]"),
            "['car', 'bus', 'person', 'dog']");
  // The output image is the first input's.
  EXPECT_EQ(read_file(out() / "JPEGImages/x.jpg"), image_content(a(), "x"));
  EXPECT_EQ(read_file(a() / "Annotations/x.xml"), first);
  EXPECT_EQ(read_file(b() / "Annotations/x.xml"), second);
}

// The expected bytes are computed by ElementTree at run time rather than written out here, so the
// test follows the serialisation of whichever interpreter it runs in.
TEST_F(RunTest, MergedBytesAreWhatTheInterpretersWriterGives) {
  struct Case {
    const char* title;
    std::string first, second;
  };
  // The last case mixes a UTF-8 document, using CRLF line ends and a comment, with an ASCII one
  // that holds a numeric character reference. Decoding, escaping and the writer's output encoding
  // all have to agree.
  const Case cases[] = {
      {"no objects in second", kDoc, annotation("annotation", {"<size/>"})},
      {"no objects in first", annotation("annotation", {"<size/>"}),
       annotation("annotation", {object("a"), object("b")})},
      {"declaration, comment and entities",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<!-- c -->\r\n<annotation>\r\n"
       "  <path>caf\xc3\xa9 &amp; &lt;x&gt;</path>\r\n" + object("e") + "</annotation>\r\n",
       "<?xml version='1.0' encoding='us-ascii'?><annotation>" + object("&#23609;") +
           "</annotation>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir d;
    make_dataset(d / "a", {{{"x.xml", c.first}}});
    make_dataset(d / "b", {{{"x.xml", c.second}}});
    set_argv({"corvane", (d / "a").string(), (d / "b").string(), (d / "out").string()});
    ASSERT_FALSE(run_init(Switch::kOn).failed);
    set_global("_first", (d / "a/Annotations/x.xml").string());
    set_global("_second", (d / "b/Annotations/x.xml").string());
    set_global("_expected", (d / "expected.xml").string());
    // Parses the same two input files again after the run and repeats the merge in plain Python:
    // direct object children of the second root are appended to the first, then written with the
    // default settings.
    exec("import xml.etree.ElementTree as _ET\n"
         "_tree = _ET.parse(_first)\n"
         "_tree.getroot().extend(_ET.parse(_second).findall('object'))\n"
         "_tree.write(_expected)\n");
    EXPECT_EQ(read_file(d / "out/Annotations/x.xml"), read_file(d / "expected.xml"));
  }
}

// The second tree is parsed from the input file, not from the tree being extended, so car and bus
// appear twice and no more. The second pass finds both names already handled and prints nothing.
TEST_F(RunTest, SameRootForBothInputsMergesEachDocumentWithItself) {
  make_dataset(a(), {{{"x.xml", annotation("annotation", {object("car"), object("bus")})},
                      {"y.xml", kDoc}}});
  InitOutcome outcome = merge(a(), a(), out());
  ASSERT_FALSE(outcome.failed) << outcome.message;
  EXPECT_EQ(printed_lines(outcome), (std::set<std::string>{"x.xml merged", "y.xml merged"}));
  set_global("_merged", (out() / "Annotations/x.xml").string());
  // A non-empty fromlist makes __import__ return the ElementTree submodule; without it the call
  // would return the top-level xml package, which has no parse.
  EXPECT_EQ(eval_string("[o.findtext('name') for o in __import__('xml.etree.ElementTree', "
                        "fromlist=['*']).parse(_merged).findall('object')]"),
            "['car', 'bus', 'car', 'bus']");
}

// --- the passes ----------------------------------------------------------------------

TEST_F(RunTest, EntryNamesAreTakenAsTheyAre) {
  // entry name -> image stem
  const std::map<std::string, std::string> names = {
      {"noext", "noext"},         {"a.b.xml", "a.b"},       {".hidden", ".hidden"},
      {"..dots", "..dots"},       {"{}{0}.xml", "{}{0}"},   {"caf\xe9.xml", "caf\xe9"},
      {"with space.xml", "with space"}};
  Dataset first;
  // Content that can't be parsed proves that an entry found in one input alone is copied without
  // being read as XML.
  for (const auto& [name, stem] : names) first.annotations[name] = "not xml at all";
  first.annotations["Case.xml"] = kDoc;
  make_dataset(a(), first);
  // Differs from Case.xml by the case of one letter, so both must be copied instead of merged.
  // This needs a file system that distinguishes case.
  make_dataset(b(), {{{"case.xml", kDoc}}});

  InitOutcome outcome = merge();

  ASSERT_FALSE(outcome.failed) << outcome.message;
  std::set<std::string> lines = {"Case.xml copied", "case.xml copied"};
  std::set<std::string> files = {"Annotations/Case.xml", "JPEGImages/Case.jpg",
                                 "Annotations/case.xml", "JPEGImages/case.jpg"};
  for (const auto& [name, stem] : names) {
    lines.insert(name + " copied");
    files.insert("Annotations/" + name);
    files.insert("JPEGImages/" + stem + ".jpg");
    EXPECT_EQ(read_file(out() / "Annotations" / name), "not xml at all");
  }
  EXPECT_EQ(printed_lines(outcome), lines);
  EXPECT_EQ(output_files(), files);
  EXPECT_EQ(read_file(out() / "JPEGImages/case.jpg"), image_content(b(), "case"));
}

TEST_F(RunTest, LinesFollowTheListingsFirstPassThenSecond) {
  make_dataset(a(), {{{"both.xml", kDoc}, {"first.xml", kDoc}}});
  make_dataset(b(), {{{"both.xml", kDoc}, {"second.xml", kDoc}}});
  InitOutcome outcome = merge();
  ASSERT_FALSE(outcome.failed) << outcome.message;
  set_global("_a", (a() / "Annotations").string());
  set_global("_b", (b() / "Annotations").string());
  // Builds the expected text from the actual listing. If it is first.xml then both.xml, the result
  // is "first.xml copied", "both.xml merged", "second.xml copied"; the shared name brings no
  // second line.
  EXPECT_EQ(outcome.printed,
            eval_string("''.join('%s %s\\n' % (n, 'merged' if n == 'both.xml' else 'copied') "
                        "for n in __import__('os').listdir(_a)) + 'second.xml copied\\n'"));
  // The second input's image of a shared name is never copied.
  EXPECT_EQ(read_file(out() / "JPEGImages/both.jpg"), image_content(a(), "both"));
  EXPECT_EQ(read_file(out() / "JPEGImages/second.jpg"), image_content(b(), "second"));
}

TEST_F(RunTest, EmptyInputs) {
  struct Case {
    bool first_empty, second_empty;
    std::set<std::string> lines;
  };
  for (const Case& c : {Case{true, false, {"y.xml copied"}},
                        Case{false, true, {"x.xml copied"}}, Case{true, true, {}}}) {
    TempDir d;
    make_dataset(d / "a", c.first_empty ? Dataset{} : Dataset{{{"x.xml", kDoc}}});
    make_dataset(d / "b", c.second_empty ? Dataset{} : Dataset{{{"y.xml", kDoc}}});
    set_argv({"corvane", (d / "a").string(), (d / "b").string(), (d / "out").string()});
    InitOutcome outcome = run_init(Switch::kOn);
    ASSERT_FALSE(outcome.failed) << outcome.message;
    EXPECT_EQ(printed_lines(outcome), c.lines);
    // Each handled entry produces one annotation and one image, hence twice the number of printed
    // lines.
    EXPECT_EQ(snapshot(d / "out").size(), 2 * c.lines.size());
    // With both listings empty no loop body runs, so the loop variable is never bound. The two
    // cases before this one did bind it, so the check also requires that a run doesn't inherit
    // names from the last.
    if (c.first_empty && c.second_empty) {
      EXPECT_FALSE(module_attribute("xml_name"));
    }
  }
}

TEST_F(RunTest, PopulatedOutputKeepsUnrelatedFilesAndReplacesHandledOnes) {
  make_dataset(a(), {{{"x.xml", kDoc}}});
  make_dataset(b(), {{{"y.xml", kDoc}}});
  // One stale annotation belongs to the first pass and one stale image to the second, so replacing
  // existing files is tested in both.
  write_file(out() / "Annotations/x.xml", "old x");
  write_file(out() / "JPEGImages/y.jpg", "old y");
  write_file(out() / "Annotations/other.xml", "unrelated");
  write_file(out() / "JPEGImages/other.jpg", "unrelated");
  write_file(out() / "notes.txt", "unrelated");

  ASSERT_FALSE(merge().failed);

  EXPECT_EQ(read_file(out() / "Annotations/x.xml"), kDoc);
  EXPECT_EQ(read_file(out() / "JPEGImages/y.jpg"), image_content(b(), "y"));
  for (const char* kept : {"Annotations/other.xml", "JPEGImages/other.jpg", "notes.txt"})
    EXPECT_EQ(read_file(out() / kept), "unrelated") << kept;
}

TEST_F(RunTest, CopiesKeepPermissionBits) {
  make_dataset(a(), {{{"x.xml", kDoc}}});
  make_dataset(b(), {{{"y.xml", kDoc}}});
  // The modes differ from one another, so a mode taken from the wrong file would show. The entries
  // are unshared on purpose: a merged document is written anew, not copied.
  fs::permissions(a() / "Annotations/x.xml", fs::perms(0640));
  fs::permissions(a() / "JPEGImages/x.jpg", fs::perms(0604));
  fs::permissions(b() / "Annotations/y.xml", fs::perms(0755));
  ASSERT_FALSE(merge().failed);
  EXPECT_EQ(fs::status(out() / "Annotations/x.xml").permissions(), fs::perms(0640));
  EXPECT_EQ(fs::status(out() / "JPEGImages/x.jpg").permissions(), fs::perms(0604));
  EXPECT_EQ(fs::status(out() / "Annotations/y.xml").permissions(), fs::perms(0755));
}

TEST_F(RunTest, RunValuesStayBoundAsModuleAttributes) {
  make_dataset(a(), {{{"both.xml", kDoc}}});
  make_dataset(b(), {{{"both.xml", kDoc}, {"only.b.xml", kDoc}}});
  ASSERT_FALSE(merge().failed);
  std::string A = a().string(), B = b().string(), O = out().string();
  // String values must match the argv text with the subdirectory or file name joined on. The name
  // only.b.xml has two dots, so the split into only.b and .xml shows that just the last one
  // counts.
  const std::map<std::string, std::string> expected = {
      {"from_1_dir", A},
      {"from_2_dir", B},
      {"to_dir", O},
      {"jpg_from_1_dir", A + "/JPEGImages"},
      {"xml_from_1_dir", A + "/Annotations"},
      {"jpg_from_2_dir", B + "/JPEGImages"},
      {"xml_from_2_dir", B + "/Annotations"},
      {"jpg_to_dir", O + "/JPEGImages"},
      {"xml_to_dir", O + "/Annotations"},
      {"from_1_xmls", "['both.xml']"},
      // the last entry the second pass handled; xml_name is its last element
      {"name", "only.b"},
      {"ext", ".xml"},
      {"jpg_from_file", B + "/JPEGImages/only.b.jpg"},
      {"jpg_to_file", O + "/JPEGImages/only.b.jpg"},
      {"xml_from_2_file", B + "/Annotations/only.b.xml"},
      {"xml_to_file", O + "/Annotations/only.b.xml"},
      // bound by the first pass and its merge only
      {"xml_from_1_file", A + "/Annotations/both.xml"},
      {"objs", "1"},
  };
  for (const auto& [name, value] : expected) {
    SCOPED_TRACE(name);
    std::string expression = "sys.modules['corvane']." + name;
    // objs is a list of elements whose printed form contains memory addresses, so its length is
    // compared instead.
    if (name == "objs") expression = "len(" + expression + ")";
    EXPECT_EQ(eval_string(expression), value);
  }
  // The order of a two-entry listing isn't known in advance, hence the sort here and the
  // comparison with the last element, not a fixed name, below.
  EXPECT_EQ(eval_string("sorted(sys.modules['corvane'].from_2_xmls)"), "['both.xml', 'only.b.xml']");
  EXPECT_EQ(eval_string("sys.modules['corvane'].xml_name == sys.modules['corvane'].from_2_xmls[-1]"),
            "True");
  EXPECT_EQ(eval_string("sys.modules['corvane'].root_from_1 is sys.modules['corvane'].tree_from_1.getroot()"),
            "True");
  EXPECT_EQ(eval_string("sys.modules['corvane'].root_from_2.tag"), "annotation");
  EXPECT_EQ(eval_string("sys.modules['corvane'].__test__"), "{}");
}

// Every reference the run takes is given back: repeated runs leave the
// reference counts of what they call and pass around where they were.
TEST_F(RunTest, RepeatedRunsHoldNoExtraReferences) {
  make_dataset(a(), {{{"both.xml", kDoc}, {"first.xml", kDoc}}});
  make_dataset(b(), {{{"both.xml", kDoc}, {"second.xml", kDoc}}});
  // Set once and not through merge(), which would put new string objects into sys.argv on each run
  // and leave the watched ones behind.
  set_argv({"corvane", a().string(), b().string(), out().string()});
  // Accessing a method on a Python 2 class creates a fresh wrapper each time, so im_func is used
  // to reach the lasting function object whose count means something.
  exec("import sys, os, shutil, xml.etree.ElementTree as ET\n"
       "_watched = [os.path.join, os.path.splitext, os.path.exists, os.listdir, shutil.copy,\n"
       "            ET.parse, ET.ElementTree.write.im_func, ET.ElementTree.findall.im_func,\n"
       "            sys.argv, sys.argv[1], sys.argv[2], sys.argv[3]]\n"
       "def _counts(): return [sys.getrefcount(o) for o in _watched]\n");
  // A first run before counting, because the module it leaves bound holds references of its own,
  // for instance to the argv strings. Later runs replace those, so the counts should settle.
  ASSERT_FALSE(run_init(Switch::kOn).failed);
  exec("_before = _counts()\n");
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(run_init(Switch::kOn).failed);
  // Lists index, old count and new count of each object that changed, so a failure names the
  // culprit. One reference lost per run would show as a difference of 3.
  EXPECT_EQ(eval_string("[(i, b, a) for i, (b, a) in enumerate(zip(_before, _counts())) if a != b]"),
            "[]");
}

// --- an output directory that is an input directory ---------------------------------

TEST_F(RunTest, OutputOnAnInputIsRefusedBeforeAnythingIsCopied) {
  make_dataset(a(), {{{"x.xml", kDoc}}});
  make_dataset(b(), {{{"x.xml", annotation("annotation", {object("b")})}, {"y.xml", kDoc}}});
  fs::create_directory_symlink(b(), dir_ / "link-to-b");
  // Gives the spelling sub/../b a real directory to pass through; the path could not be resolved
  // without it.
  fs::create_directories(dir_ / "sub");
  // An output whose image directory is a link to an input's.
  fs::create_directories(dir_ / "linked/Annotations");
  fs::create_directory_symlink(b() / "JPEGImages", dir_ / "linked/JPEGImages");
  // One whose annotation directory is a link into a directory inside one.
  fs::create_directories(b() / "JPEGImages/sub");
  fs::create_directories(dir_ / "nested/JPEGImages");
  fs::create_directory_symlink(b() / "JPEGImages/sub", dir_ / "nested/Annotations");
  struct Case {
    std::string output;
    int line;
    std::string message;
  };
  const std::string A = a().string(), B = b().string(), D = dir_.path().string();
  // Two checks stop the run. The one at 11 compares the output root itself and sees through links
  // and dot-dot parts; the one at 25 compares the two output subdirectories, which may be links
  // although the root is harmless. Messages quote the output as it was given, not as resolved.
  const Case cases[] = {
      // An input root: refused before anything is created or bound.
      {B, 11, "output directory '" + B + "' is input root '" + B + "'"},
      {A, 11, "output directory '" + A + "' is input root '" + A + "'"},
      {D + "/link-to-b", 11, "output directory '" + D + "/link-to-b' is input root '" + B + "'"},
      {D + "/sub/../b", 11, "output directory '" + D + "/sub/../b' is input root '" + B + "'"},
      {B + "/Annotations/new", 11,
       "output directory '" + B + "/Annotations/new' is inside input directory '" + B +
           "/Annotations'"},
      {D + "/linked", 25, "output directory '" + D + "/linked/JPEGImages' is input directory '" +
                              B + "/JPEGImages'"},
      {D + "/nested", 25, "output directory '" + D +
                              "/nested/Annotations' is inside input directory '" + B +
                              "/JPEGImages'"},
  };
  auto first_before = snapshot(a()), second_before = snapshot(b());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    InitOutcome outcome = merge(a(), b(), c.output);
    EXPECT_EQ(outcome.exception, "ValueError");
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(outcome.module_entry().line, c.line);
    EXPECT_EQ(outcome.printed, "");
    // The input listings are bound after both checks, so this name must be missing whichever check
    // refused.
    EXPECT_FALSE(module_attribute("from_1_xmls"));
    // Separates the two checks: by 25 the directory names have been bound as module attributes,
    // while at 11 none of them has been.
    EXPECT_EQ(bool(module_attribute("jpg_from_1_dir")), c.line == 25);
    EXPECT_EQ(snapshot(a()), first_before);
    EXPECT_EQ(snapshot(b()), second_before);
    // Snapshots list files and not directories, so an empty directory created inside the input
    // would slip past the two comparisons above.
    EXPECT_FALSE(fs::exists(b() / "Annotations/new"));
  }
}

// The input directories are indexed only once some destination could be
// another name of an input file, and then once for the whole run: counted
// as the calls of os.listdir beyond the two listings.
TEST_F(RunTest, InputsAreIndexedOnlyWhenADestinationIsALinkAndThenOnce) {
  struct Case {
    const char* title;
    bool hard_linked;  // every output file a second name of a file elsewhere
    int listings;
  };
  // Covers the three ways of producing output: x is merged, p and r are copied by the first pass
  // and q by the second.
  make_dataset(a(), {{{"x.xml", kDoc}, {"p.xml", kDoc}, {"r.xml", kDoc}}});
  make_dataset(b(), {{{"x.xml", kDoc}, {"q.xml", kDoc}}});
  exec("import os\n"
       "_real_listdir = os.listdir\n"
       "def _counting_listdir(path):\n"
       "    global _listings\n"
       "    _listings += 1\n"
       "    return _real_listdir(path)\n");
  // Two listings are the plain reads of both Annotations directories. The linked case adds one for
  // each of the four input directories, giving 6; indexing again for each of the eight linked
  // files would give 2 + 8 × 4 = 34.
  for (const Case& c : {Case{"ordinary files", false, 2}, Case{"hard links", true, 6}}) {
    SCOPED_TRACE(c.title);
    // The output of the previous case must go, or its ordinary files would stand where the hard
    // links are to be created.
    fs::remove_all(out());
    fs::remove_all(dir_ / "elsewhere");
    for (const char* relative :
         {"Annotations/x.xml", "Annotations/p.xml", "Annotations/q.xml", "Annotations/r.xml",
          "JPEGImages/x.jpg", "JPEGImages/p.jpg", "JPEGImages/q.jpg", "JPEGImages/r.jpg"}) {
      write_file(dir_ / "elsewhere" / relative, "earlier run");
      fs::create_directories((out() / relative).parent_path());
      if (c.hard_linked)
        fs::create_hard_link(dir_ / "elsewhere" / relative, out() / relative);
      else
        write_file(out() / relative, "earlier run");
    }
    // Counter and replacement are set right before the run, so the listings made while preparing
    // the trees aren't counted.
    exec("_listings = 0\nos.listdir = _counting_listdir\n");
    InitOutcome outcome = merge();
    exec("os.listdir = _real_listdir\n");
    ASSERT_FALSE(outcome.failed) << outcome.message;
    EXPECT_EQ(eval_string("_listings"), std::to_string(c.listings));
    EXPECT_EQ(read_file(out() / "JPEGImages/q.jpg"), image_content(b(), "q"));
    // The new content is visible through the other name as well, so the destination was rewritten
    // in place and not replaced by a new file.
    if (c.hard_linked) {
      EXPECT_EQ(read_file(dir_ / "elsewhere/JPEGImages/q.jpg"), image_content(b(), "q"));
    }
  }
}

TEST_F(RunTest, OutputAnnotationsOnInputImagesIsRefusedToo) {
  make_dataset(a(), {{{"x.xml", kDoc}}});
  make_dataset(b(), {});
  fs::create_directories(out());
  // Crosses the two kinds: output annotations would land among input images. Comparing annotations
  // with annotations and images with images would miss it.
  fs::create_directory_symlink(a() / "JPEGImages", out() / "Annotations");
  InitOutcome outcome = merge();
  EXPECT_EQ(outcome.exception, "ValueError");
  EXPECT_EQ(outcome.module_entry().line, 25);
  // The refusal comes before the first image copy, so the output image directory holds no file.
  EXPECT_EQ(snapshot(out() / "JPEGImages").size(), 0u);
}

}  // namespace
}  // namespace corvane::testing

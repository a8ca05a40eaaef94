// The classes the run gathers from the bytes it writes, for the per-class
// lists: the scan against the interpreter's own parse, and when a record
// stands for the file on disk.
#include <Python.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <thread>

#include "host/ops.h"
#include "host/strings.h"
#include "merge/written_classes.h"
#include "support/files.h"

namespace corvane {
namespace {

using Classes = std::vector<std::pair<std::string, bool>>;

Classes pairs(const std::vector<splits::ObjectClass>& found) {
  Classes out;
  for (const splits::ObjectClass& c : found) out.emplace_back(c.name, c.difficult);
  return out;
}

// What statement lines 90 to 92 make of the file: ET.parse, findall("object"),
// each object's findtext of "name" and "difficult"; nothing when it does not
// parse.
std::optional<Classes> classes_by_the_interpreter(const std::string& path) {
  PyObject* globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  PyDict_SetItemString(globals, "path", path_from_bytes(path).get());
  PyObject* result = PyRun_String(
      "import xml.etree.ElementTree as ET\n"
      "try:\n"
      "    found = [(o.findtext('name', ''), o.findtext('difficult', ''))\n"
      "             for o in ET.parse(path).findall('object')]\n"
      "except ET.ParseError:\n"
      "    found = None\n",
      Py_file_input, globals, globals);
  std::optional<Classes> classes;
  PyObject* found = result ? PyDict_GetItemString(globals, "found") : nullptr;
  if (found && found != Py_None) {
    std::vector<splits::ObjectClass> objects;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(found); ++i) {
      PyObject* pair = PyList_GET_ITEM(found, i);
      objects.push_back(splits::object_class(text_bytes(Ref::borrow(PyTuple_GET_ITEM(pair, 0))),
                                             text_bytes(Ref::borrow(PyTuple_GET_ITEM(pair, 1)))));
    }
    classes = pairs(objects);
  }
  if (!result) PyErr_Print();
  Py_XDECREF(result);
  Py_DECREF(globals);
  return classes;
}

std::optional<Classes> scanned(const std::string& document) {
  std::vector<splits::ObjectClass> found;
  if (!scan_classes(document, &found)) return std::nullopt;
  return pairs(found);
}

// ASCII text in UTF-16 with its byte order mark.
std::string utf16(const std::string& text) {
  std::string out = "\xff\xfe";
  for (char c : text) out += std::string{c, '\0'};
  return out;
}

void load_pyexpat() {
  PyObject* pyexpat = PyImport_ImportModule("pyexpat");  // the table the scan uses
  ASSERT_NE(pyexpat, nullptr);
  Py_DECREF(pyexpat);
}

TEST(WrittenClassesTest, ScanIsTheInterpretersParseOrDeclines) {
  load_pyexpat();
  struct Case {
    const char* what;
    std::string document;
    bool scanned;  // else declined, and left to the parse
  };
  const std::vector<Case> cases = {
      {"plain, a difficult flag, no difficult child",
       "<a><object><name> dog\n</name><difficult>1</difficult></object>"
       "<object><difficult> 0 </difficult><name>cat</name></object><object/></a>", true},
      {"the root's own objects alone, and each object's first name and difficult",
       "<a><p><object><name>deep</name></object></p><object><x><name>no</name></x>"
       "<name>one</name><name>two</name><difficult>1</difficult><difficult>0</difficult>"
       "</object></a>", true},
      {"a name's text up to its first child",
       "<a><object><name> car <b>x</b> tail</name><difficult><i/>1</difficult></object></a>", true},
      {"line ends as expat makes them, a carriage return by reference kept",
       "<a><object><name>ca\r\nt\rs</name></object><object><name>ca&#13;t</name></object></a>", true},
      {"a namespace makes another tag", "<a xmlns='urn:x'><object><name>dog</name></object></a>",
       true},
      {"Latin-1 in, UTF-8 out",
       "<?xml version='1.0' encoding='ISO-8859-1'?><a><object><name>\xc4rger</name></object></a>",
       true},
      {"UTF-16", utf16("<a><object><name>x</name></object></a>"), true},
      {"predefined entities, character references, CDATA",
       "<a><object><name>&amp;b&#65;<![CDATA[<c>]]></name></object></a>", true},
      {"a DOCTYPE and its entity", "<!DOCTYPE a [<!ENTITY c 'cat'>]><a><object><name>&c;</name>"
                                   "</object></a>", false},
      {"an undefined entity", "<a><object><name>&c;</name></object></a>", false},
      {"a comment", "<a><object><name>ca<!-- x -->t</name></object></a>", false},
      {"a processing instruction", "<a><?p x?><object><name>cat</name></object></a>", false},
      {"an encoding expat does not know by itself",
       "<?xml version='1.0' encoding='windows-1252'?><a><object><name>\x80</name></object></a>",
       false},
      {"not well-formed", "<a><object><name>dog</object></a>", false},
      {"a control character", "<a><object><name>d\x01g</name></object></a>", false},
      {"empty", "", false},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Classes> scan = scanned(c.document);
    EXPECT_EQ(scan.has_value(), c.scanned);
    testing::write_file(dir / "doc.xml", c.document);
    if (scan) EXPECT_EQ(scan, classes_by_the_interpreter(dir / "doc.xml"));
  }
  // Random documents: wherever the scan answers, it is the parse's answer;
  // where the parse fails, the scan never answers.
  std::mt19937 random(20270102);
  int answered = 0;
  for (int i = 0; i < 1500; ++i) {
    std::string document = testing::random_document(random);
    for (size_t at; (at = document.find("bndbox")) != std::string::npos;)
      document.replace(at, 6, "difficult");
    SCOPED_TRACE(document);
    testing::write_file(dir / "doc.xml", document);
    std::optional<Classes> scan = scanned(document);
    std::optional<Classes> parsed = classes_by_the_interpreter(dir / "doc.xml");
    if (scan) EXPECT_EQ(scan, parsed);
    if (!parsed) EXPECT_FALSE(scan);
    answered += scan.has_value();
  }
  EXPECT_GT(answered, 300);
}

// Writes <document> to <path> as a write of the run would, and tells the
// record of it.
void written(WrittenClasses& classes, const std::string& path, const std::string& document) {
  testing::write_file(path, document);
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  classes.wrote(document, status, nullptr);
}

std::optional<Classes> recorded(WrittenClasses& classes, const std::string& path) {
  std::vector<splits::ObjectClass> found;
  if (!classes.classes_of(path.c_str(), &found)) return std::nullopt;
  return pairs(found);
}

// Past a tick of the file system's clock, so that a change from here on
// shows in the change time even where the clock is coarse.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

TEST(WrittenClassesTest, RecordStandsOnlyForTheFileAsWritten) {
  load_pyexpat();
  testing::TempDir dir;
  const std::string path = dir / "1.xml", other = dir / "other.xml";
  const std::string cat = "<a><object><name>cat</name></object></a>";
  const std::string dog = "<a><object><name>dog</name></object></a>";
  WrittenClasses classes;
  written(classes, path, cat);
  EXPECT_EQ(recorded(classes, path), (Classes{{"cat", false}}));
  EXPECT_EQ(recorded(classes, dir / "missing.xml"), std::nullopt);
  EXPECT_EQ(recorded(classes, other), std::nullopt) << "never written";

  // Rewritten in place, the same size: another change time.
  settle();
  testing::write_file(path, dog);
  EXPECT_EQ(recorded(classes, path), std::nullopt);
  // Written again by the run: its record replaces the first.
  written(classes, path, dog);
  EXPECT_EQ(recorded(classes, path), (Classes{{"dog", false}}));
  // Another file renamed over it.
  testing::write_file(other, dog);
  ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
  EXPECT_EQ(recorded(classes, path), std::nullopt);
  // Written again with bytes the scan declines: no record at all.
  written(classes, path, "<!DOCTYPE a><a><object><name>cat</name></object></a>");
  EXPECT_EQ(recorded(classes, path), std::nullopt);
}

// The lookups follow the order of the writes, but a file written twice
// before them, or looked up out of that order, still gets its last record.
TEST(WrittenClassesTest, LastWriteOfAFileStandsForItWhateverTheOrder) {
  load_pyexpat();
  testing::TempDir dir;
  const std::string a = dir / "a.xml", b = dir / "b.xml", c = dir / "c.xml";
  const std::string cat = "<a><object><name>cat</name></object></a>";
  const std::string dog = "<a><object><name>dog</name></object></a>";
  WrittenClasses classes;
  written(classes, a, cat);
  written(classes, b, cat);
  // The same size within one tick of the clock: only the order of the
  // writes tells which bytes the file holds.
  written(classes, a, dog);
  written(classes, c, "<a><object><name>cow</name><difficult>1</difficult></object></a>");
  EXPECT_EQ(recorded(classes, c), (Classes{{"cow", true}}));
  EXPECT_EQ(recorded(classes, a), (Classes{{"dog", false}}));
  EXPECT_EQ(recorded(classes, b), (Classes{{"cat", false}}));
  EXPECT_EQ(recorded(classes, a), (Classes{{"dog", false}})) << "asked twice";
  settle();
  ASSERT_EQ(link(b.c_str(), (dir / "b2.xml").c_str()), 0);
  EXPECT_EQ(recorded(classes, dir / "b2.xml"), std::nullopt) << "another link: another change time";
}

}  // namespace
}  // namespace corvane

// The dry run's notes that are plain computations: class names that differ
// only in case, spaces, '-' or '_', and an image's size from its JPEG frame
// header.
#include <Python.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "notes/class_names.h"
#include "notes/jpeg_frame.h"
#include "host/ops.h"
#include "host/strings.h"
#include "support/files.h"

namespace corvane::command {
namespace {

// A group holds names whose class_key is equal, so " ", "-", "_" and ASCII case drop out of the
// comparison. "White Fish", "Whitefish", "white-fish" and "white_fish" meet as one group of four,
// while "car" and "cars" have different keys.
TEST(NotesTest, ClassNamesThatDifferOnlyInCaseSpaceOrDashes) {
  ClassCounts counts = {
      {"Person", {3, 0}}, {"person", {1, 5}}, {"PERSON", {0, 1}},
      {"White Fish", {2, 0}}, {"Whitefish", {0, 4}}, {"white-fish", {1, 0}}, {"white_fish", {0, 1}},
      {"dog", {7, 7}},                            // alone: no note
      {"car", {1, 0}}, {"cars", {0, 1}},          // not the same name
      {"Ärger", {1, 0}}, {"ärger", {0, 1}},       // only ASCII letters fold
  };
  // Counts stay under the spelling they were found with and are not added up. The comparison also
  // fixes the order: the group of "person" comes before that of "whitefish", and within a group
  // capitals sort before small letters, as byte order has it.
  std::vector<ClassCounts> expected = {
      {{"PERSON", {0, 1}}, {"Person", {3, 0}}, {"person", {1, 5}}},
      {{"White Fish", {2, 0}}, {"Whitefish", {0, 4}}, {"white-fish", {1, 0}}, {"white_fish", {0, 1}}},
  };
  EXPECT_EQ(near_duplicate_classes(counts), expected);
  // Spaces and tabs go at the ends, the dash and the underscore go in the middle, and the capitals
  // B and R are folded.
  EXPECT_EQ(class_key(" Big-Red_car\t"), "bigredcar");
}

// What the interpreter's ElementTree reads as the class names of the
// document's objects, UTF-8; nothing when it does not parse it.
std::optional<std::vector<std::string>> names_by_the_interpreter(const std::string& path) {
  // Each call runs the script in a fresh dictionary, so a list left by an earlier document cannot
  // be taken for this one's. The dictionary takes its own reference to each value put in, so the
  // temporary path object may end with its statement.
  PyObject* globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  PyDict_SetItemString(globals, "path", corvane::path_from_bytes(path).get());
  // Iterating over the root gives its direct children alone, and find('name') gives the first
  // direct child of that tag. A missing text counts as empty, and the strip is limited to XML's
  // four white space characters. A ParseError leaves None, which tells "does not parse" from an
  // empty list.
  PyObject* result = PyRun_String(
      "import xml.etree.ElementTree as ET\n"
      "def text(t):\n"
      "    t = (t or '').strip(' \\t\\r\\n')\n"
      "    return t if isinstance(t, bytes) else t.encode('utf-8')\n"
      "try:\n"
      "    root = ET.parse(path).getroot()\n"
      "    names = [text(o.find('name').text) for o in root\n"
      "             if o.tag == 'object' and o.find('name') is not None]\n"
      "except ET.ParseError:\n"
      "    names = None\n",
      Py_file_input, globals, globals);
  std::optional<std::vector<std::string>> names;
  // This reference is borrowed from the dictionary, so the names must be copied out before globals
  // is released below.
  PyObject* found = result ? PyDict_GetItemString(globals, "names") : nullptr;
  if (found && found != Py_None) {
    names.emplace();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(found); ++i)
      names->push_back(corvane::string_bytes(corvane::Ref::borrow(PyList_GET_ITEM(found, i))));
  }
  // Exceptions other than ParseError end here, such as the one for a file that cannot be opened.
  // Printing also clears the error, so that the next call into the interpreter does not start with
  // one pending; the caller gets nullopt.
  if (!result) PyErr_Print();
  Py_XDECREF(result);
  Py_DECREF(globals);
  return names;
}

TEST(NotesTest, ClassNamesScannedAsTheInterpretersParseReadsThem) {
  struct Case {
    const char* what;
    std::string document;
    std::optional<std::vector<std::string>> expected;
  };
  // An object without a name adds nothing, but one with an empty name adds "". In " car <b>x</b>
  // tail" the name's text ends at the child b, so it strips to "car"; " tail" belongs to b's tail.
  const std::vector<Case> cases = {
      {"plain", "<annotation><object><name> dog\n</name></object><object><name>cat</name>"
                "</object></annotation>", std::vector<std::string>{"dog", "cat"}},
      {"only the root's own objects, and an object's first name",
       "<a><part><object><name>deep</name></object></part>"
       "<object><x><name>not this</name></x><name>one</name><name>two</name></object></a>",
       std::vector<std::string>{"one"}},
      {"no name, an empty name, a name's text up to its first child",
       "<a><object/><object><name/></object><object><name> car <b>x</b> tail</name></object></a>",
       std::vector<std::string>{"", "car"}},
      {"a namespace makes another tag",
       "<a xmlns='urn:x'><object><name>dog</name></object></a>", std::vector<std::string>{}},
      {"Latin-1 in, UTF-8 out",
       "<?xml version='1.0' encoding='ISO-8859-1'?><a><object><name>\xc4rger</name></object></a>",
       std::vector<std::string>{"\xc3\x84rger"}},
      {"entities and CDATA", "<a><object><name>&amp;b<![CDATA[<c>]]></name></object></a>",
       std::vector<std::string>{"&b<c>"}},
      {"not well-formed", "<a><object><name>dog</object></a>", std::nullopt},
  };
  PyObject* pyexpat = PyImport_ImportModule("pyexpat");  // loads the table the scan uses
  ASSERT_NE(pyexpat, nullptr);
  // The interpreter's table of modules keeps its own reference, so pyexpat stays loaded after this
  // one is given up.
  Py_DECREF(pyexpat);
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_file(dir / "doc.xml", c.document);
    EXPECT_EQ(scan_object_names(dir / "doc.xml"), c.expected);
    EXPECT_EQ(names_by_the_interpreter(dir / "doc.xml"), c.expected);
  }
  // A file that is missing and a path that is a directory give the same nullopt as a document that
  // does not parse; the caller cannot tell them apart by the result.
  EXPECT_EQ(scan_object_names(dir / "missing.xml"), std::nullopt);
  EXPECT_EQ(scan_object_names(dir.path()), std::nullopt);
}

TEST(NotesTest, PlainReadingIsTheInterpretersWhereverItReads) {
  PyObject* pyexpat = PyImport_ImportModule("pyexpat");
  ASSERT_NE(pyexpat, nullptr);
  Py_DECREF(pyexpat);
  testing::TempDir dir;
  auto expect_interpreters = [&](const std::string& document) {
    testing::write_file(dir / "doc.xml", document);
    std::optional<std::vector<std::string>> expected = names_by_the_interpreter(dir / "doc.xml");
    EXPECT_EQ(scan_object_names(dir / "doc.xml"), expected);
    std::optional<std::vector<std::string>> plain = plain_object_names(document);
    if (plain) {
      EXPECT_EQ(plain, expected);
    }
    return plain.has_value();
  };
  const std::vector<std::string> read_by_hand = {
      testing::annotation("annotation", {testing::object("dog"), testing::object("Big Cat")}),
      "\r\n<annotation verified='yes'>\r\n<object><name>White\r\nFish\r</name>"
      "<bndbox a=\"1\" b = '>'/></object>\r\n<object/><object><name/></object></annotation >\r\n",
  };
  for (const std::string& document : read_by_hand) {
    SCOPED_TRACE(document);
    EXPECT_TRUE(expect_interpreters(document));
  }
  std::mt19937 random(20261225);
  int read = 0;
  for (int i = 0; i < 1500; ++i) {
    std::string document = testing::random_document(random);
    SCOPED_TRACE(document);
    read += expect_interpreters(document);
  }
  EXPECT_GT(read, 300);  // the random documents reach the plain reading
}

// A JPEG's start: SOI, then the given segments as marker and payload.
std::string jpeg(const std::vector<std::pair<unsigned char, std::string>>& segments) {
  std::string bytes = "\xFF\xD8";
  for (const auto& [marker, payload] : segments) {
    bytes += '\xFF';
    bytes += static_cast<char>(marker);
    // The length field counts its own two bytes but not the marker, high byte first: a payload of
    // 14 is written as 00 10. A payload may have at most 65533 bytes, or the length no longer
    // fits.
    size_t length = payload.size() + 2;
    bytes += static_cast<char>(length >> 8);
    bytes += static_cast<char>(length & 0xFF);
    bytes += payload;
  }
  return bytes;
}

// A frame header's payload: precision 8, height, width, one component.
std::string frame(int width, int height) {
  // Height comes before width in the header, the reverse of the parameters. For frame(640, 480)
  // the bytes are 08, 01 E0, 02 80, 01. The braces make a string of these byte values.
  std::string p = {8, char(height >> 8), char(height & 0xFF), char(width >> 8), char(width & 0xFF), 1};
  // The length is given because the last byte is zero and would otherwise end the string.
  return p + std::string("\x01\x11\x00", 3);
}

TEST(NotesTest, FrameHeaderSizeWithoutDecoding) {
  const std::string app0(14, 'j'), exif(5000, 'e');
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<FrameSize> expected;
  };
  // The fill case puts three FF bytes before C0, two of them fill. The frame cut to 9 bytes keeps
  // the height but ends before the width, and a height or width of zero is no size either.
  const std::vector<Case> cases = {
      {"baseline", jpeg({{0xE0, app0}, {0xDB, std::string(65, 'q')}, {0xC0, frame(640, 480)}}),
       FrameSize{640, 480}},
      {"progressive", jpeg({{0xC2, frame(1, 65535)}}), FrameSize{1, 65535}},
      {"arithmetic, after a large segment", jpeg({{0xE1, exif}, {0xC9, frame(300, 200)}}),
       FrameSize{300, 200}},
      {"tables first: DHT, DAC and JPG are not frames",
       jpeg({{0xC4, std::string(20, 'h')}, {0xCC, "ab"}, {0xC8, ""}, {0xC1, frame(8, 9)}}),
       FrameSize{8, 9}},
      {"fill bytes before a marker", "\xFF\xD8\xFF\xFF\xFF" + jpeg({{0xC0, frame(2, 3)}}).substr(3),
       FrameSize{2, 3}},
      {"empty", "", std::nullopt},
      {"PNG", "\x89PNG\r\n\x1a\n", std::nullopt},
      {"only the start", "\xFF\xD8", std::nullopt},
      {"scan before any frame", jpeg({{0xDA, "xx"}, {0xC0, frame(2, 2)}}), std::nullopt},
      {"end of image first", "\xFF\xD8\xFF\xD9", std::nullopt},
      {"a stray byte where a marker belongs", jpeg({{0xE0, app0}}) + "x" + jpeg({{0xC0, frame(2, 2)}}).substr(2),
       std::nullopt},
      {"a segment running past the end", jpeg({{0xE0, app0}}).substr(0, 10), std::nullopt},
      {"a frame cut short", jpeg({{0xC0, frame(4, 4)}}).substr(0, 9), std::nullopt},
      {"a length below its own two bytes", std::string("\xFF\xD8\xFF\xE0\x00\x01", 6), std::nullopt},
      {"a frame too short to hold the size", jpeg({{0xC0, "\x08\x00"}}), std::nullopt},
      {"height left to a DNL marker", jpeg({{0xC0, frame(16, 0)}}), std::nullopt},
      {"zero width", jpeg({{0xC0, frame(0, 16)}}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(jpeg_frame_size(c.bytes), c.expected);
  }
}

TEST(NotesTest, FrameSizeOfAFile) {
  testing::TempDir dir;
  std::string big(40000, 'e');
  // Each large segment takes 40004 bytes, so the frame's marker starts at 2 + 80008 = 80010. The
  // cut at 80005 below falls inside the second segment, before any frame.
  std::string bytes = jpeg({{0xE1, big}, {0xE2, big}, {0xC0, frame(33, 44)}});
  testing::write_file(dir / "big.jpg", bytes);  // the frame lies past the first read
  EXPECT_EQ(jpeg_file_frame_size(dir / "big.jpg"), (FrameSize{33, 44}));
  testing::write_file(dir / "cut.jpg", bytes.substr(0, 80005));
  EXPECT_EQ(jpeg_file_frame_size(dir / "cut.jpg"), std::nullopt);
  EXPECT_EQ(jpeg_file_frame_size(dir / "missing.jpg"), std::nullopt);
  EXPECT_EQ(jpeg_file_frame_size(dir.path()), std::nullopt);  // a directory
  // Opening a pipe for reading normally blocks until a writer comes, and none does here, so a
  // plain open would hang the test.
  ASSERT_EQ(mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  EXPECT_EQ(jpeg_file_frame_size(dir / "pipe.jpg"), std::nullopt);  // never waits
}

}  // namespace
}  // namespace corvane::command

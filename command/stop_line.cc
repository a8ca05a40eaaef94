#include "command/stop_line.h"

#include <vector>

namespace corvane::command {
namespace {

// One statement line's step: the text, with each "%" standing for the next
// module attribute named, and whether the step handles the entry bound as
// xml_name.
struct Step {
  int line;
  const char* text;
  std::vector<const char*> attributes;
  bool of_entry;
};

const std::vector<Step>& steps() {
  static const std::vector<Step> table = {
      {1, "starting up and importing sys", {}, false},
      {2, "importing os", {}, false},
      {3, "importing xml.etree.ElementTree", {}, false},
      {4, "importing shutil", {}, false},
      {6, "testing whether it runs as the main module", {}, false},
      {7, "reading the first root from the arguments", {}, false},
      {8, "reading the second root from the arguments", {}, false},
      {9, "reading the output root from the arguments", {}, false},
      {11, "testing whether % exists", {"to_dir"}, false},
      {12, "creating %", {"to_dir"}, false},
      {14, "joining % and 'JPEGImages'", {"from_1_dir"}, false},
      {15, "joining % and 'Annotations'", {"from_1_dir"}, false},
      {16, "joining % and 'JPEGImages'", {"from_2_dir"}, false},
      {17, "joining % and 'Annotations'", {"from_2_dir"}, false},
      {18, "joining % and 'JPEGImages'", {"to_dir"}, false},
      {19, "joining % and 'Annotations'", {"to_dir"}, false},
      {21, "testing whether % exists", {"jpg_to_dir"}, false},
      {22, "creating %", {"jpg_to_dir"}, false},
      {23, "testing whether % exists", {"xml_to_dir"}, false},
      {24, "creating %", {"xml_to_dir"}, false},
      {25, "comparing the output directories with the input directories", {}, false},
      {26, "listing %", {"xml_from_1_dir"}, false},
      {27, "listing %", {"xml_from_2_dir"}, false},
      {29, "taking the next entry of the listing of %", {"xml_from_1_dir"}, false},
      {31, "splitting the entry name", {}, true},
      {32, "joining % and the image name", {"jpg_from_1_dir"}, true},
      {33, "joining % and the image name", {"jpg_to_dir"}, true},
      {34, "copying % to %", {"jpg_from_file", "jpg_to_file"}, true},
      {36, "joining % and the entry name", {"xml_from_1_dir"}, true},
      {37, "joining % and the entry name", {"xml_to_dir"}, true},
      {39, "looking the entry up in the listing of %", {"xml_from_2_dir"}, true},
      {40, "joining % and the entry name", {"xml_from_2_dir"}, true},
      {41, "parsing %", {"xml_from_1_file"}, true},
      {42, "taking the root element of %", {"xml_from_1_file"}, true},
      {43, "parsing %", {"xml_from_2_file"}, true},
      {44, "taking the root element of %", {"xml_from_2_file"}, true},
      {47, "collecting the object elements of %", {"xml_from_2_file"}, true},
      {48, "appending the object elements of % to the root of %",
       {"xml_from_2_file", "xml_from_1_file"}, true},
      {49, "writing %", {"xml_to_file"}, true},
      {50, "printing the line for it", {}, true},
      {54, "copying % to %", {"xml_from_1_file", "xml_to_file"}, true},
      {55, "printing the line for it", {}, true},
      {57, "taking the next entry of the listing of %", {"xml_from_2_dir"}, false},
      {58, "looking the entry up in the listing of %", {"xml_from_1_dir"}, true},
      {60, "joining % and the entry name", {"xml_from_2_dir"}, true},
      {61, "joining % and the entry name", {"xml_to_dir"}, true},
      {62, "copying % to %", {"xml_from_2_file", "xml_to_file"}, true},
      {65, "splitting the entry name", {}, true},
      {66, "joining % and the image name", {"jpg_from_2_dir"}, true},
      {67, "joining % and the image name", {"jpg_to_dir"}, true},
      {68, "copying % to %", {"jpg_from_file", "jpg_to_file"}, true},
      {69, "printing the line for it", {}, true},
      {71, "joining % and 'ImageSets/Main'", {"from_1_dir"}, false},
      {72, "joining % and 'ImageSets/Main'", {"from_2_dir"}, false},
      {73, "joining % and 'ImageSets/Main'", {"to_dir"}, false},
      {75, "testing whether % is a directory", {"lists_from_1_dir"}, false},
      {76, "listing %", {"lists_from_1_dir"}, false},
      {77, "taking the next entry of the listing of %", {"lists_from_1_dir"}, false},
      {78, "joining % and the list name", {"lists_from_1_dir"}, false},
      {79, "testing whether % is a file", {"list_file"}, false},
      {80, "reading %", {"list_file"}, false},
      {82, "testing whether % is a directory", {"lists_from_2_dir"}, false},
      {83, "listing %", {"lists_from_2_dir"}, false},
      {84, "taking the next entry of the listing of %", {"lists_from_2_dir"}, false},
      {85, "joining % and the list name", {"lists_from_2_dir"}, false},
      {86, "testing whether % is a file", {"list_file"}, false},
      {87, "reading %", {"list_file"}, false},
      {88, "collecting the names of the annotations written", {}, false},
      {89, "taking the next name of the annotations written", {}, false},
      {90, "joining % and the annotation name", {"xml_to_dir"}, false},
      {91, "parsing %", {"xml_to_file"}, false},
      {92, "reading the object elements of %", {"xml_to_file"}, false},
      {94, "testing whether % exists", {"lists_to_dir"}, false},
      {95, "creating %", {"lists_to_dir"}, false},
      {96, "comparing % with the inputs' list directories", {"lists_to_dir"}, false},
      {97, "making the split lists", {}, false},
      {98, "taking the next split list to write", {}, false},
      {99, "joining % and the list name", {"lists_to_dir"}, false},
      {100, "writing %", {"list_to_file"}, false},
  };
  return table;
}

// The step's text with its attributes in place, or nothing when one of them
// cannot be shown.
std::optional<std::string> describe(const Step& step, const ShownAttribute& shown) {
  std::string text;
  size_t next = 0;
  for (const char* c = step.text; *c; ++c) {
    if (*c != '%') {
      text += *c;
      continue;
    }
    std::optional<std::string> value = shown(step.attributes.at(next++));
    if (!value) return std::nullopt;
    text += *value;
  }
  return text;
}

}  // namespace

std::string stop_line(int statement_line, const ShownAttribute& shown) {
  std::string line = "corvane: stopped at ";
  const Step* step = nullptr;
  for (const Step& s : steps())
    if (s.line == statement_line) step = &s;
  // Only 1 carries the closing binding as well, once sys is bound.
  bool closing = statement_line == 1 && shown("sys");
  if (step && step->of_entry) {
    if (std::optional<std::string> entry = shown("xml_name")) line += "entry " + *entry + ", ";
  }
  line += "line " + std::to_string(statement_line);
  if (closing) return line + ": binding __test__";
  if (!step) return line;
  if (std::optional<std::string> text = describe(*step, shown)) line += ": " + *text;
  return line;
}

}  // namespace corvane::command

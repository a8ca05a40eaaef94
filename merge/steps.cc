#include "merge/steps.h"

#include <algorithm>

namespace corvane {

const std::vector<Step>& steps() {
  // line, statement, doing, files, of_entry, reads_root
  static const std::vector<Step> table = {
      {1, "import sys", "starting up and importing sys", {}, false, false},
      {2, "import os", "importing os", {}, false, false},
      {3, "import xml.etree.ElementTree as ET", "importing xml.etree.ElementTree", {}, false,
       false},
      {4, "import shutil", "importing shutil", {}, false, false},
      {6, "if __name__ == \"__main__\":", "testing whether it runs as the main module", {}, false,
       false},
      {7, "from_1_dir = sys.argv[1]", "reading the first root from the arguments", {}, false, true},
      {8, "from_2_dir = sys.argv[2]", "reading the second root from the arguments", {}, false,
       true},
      {9, "to_dir = sys.argv[3]", "reading the output root from the arguments", {}, false, true},
      {11, "if not os.path.exists(to_dir):", "testing whether % exists", {"to_dir"}, false, false},
      {12, "os.makedirs(to_dir)", "creating %", {"to_dir"}, false, false},
      {14, "jpg_from_1_dir = os.path.join(from_1_dir, \"JPEGImages\")",
       "joining % and 'JPEGImages'", {"from_1_dir"}, false, false},
      {15, "xml_from_1_dir = os.path.join(from_1_dir, \"Annotations\")",
       "joining % and 'Annotations'", {"from_1_dir"}, false, false},
      {16, "jpg_from_2_dir = os.path.join(from_2_dir, \"JPEGImages\")",
       "joining % and 'JPEGImages'", {"from_2_dir"}, false, false},
      {17, "xml_from_2_dir = os.path.join(from_2_dir, \"Annotations\")",
       "joining % and 'Annotations'", {"from_2_dir"}, false, false},
      {18, "jpg_to_dir = os.path.join(to_dir, \"JPEGImages\")", "joining % and 'JPEGImages'",
       {"to_dir"}, false, false},
      {19, "xml_to_dir = os.path.join(to_dir, \"Annotations\")", "joining % and 'Annotations'",
       {"to_dir"}, false, false},
      {21, "if not os.path.exists(jpg_to_dir):", "testing whether % exists", {"jpg_to_dir"}, false,
       false},
      {22, "os.makedirs(jpg_to_dir)", "creating %", {"jpg_to_dir"}, false, false},
      {23, "if not os.path.exists(xml_to_dir):", "testing whether % exists", {"xml_to_dir"}, false,
       false},
      {24, "os.makedirs(xml_to_dir)", "creating %", {"xml_to_dir"}, false, false},
      // The refusal of an output directory that is an input directory has
      // no statement of its own.
      {25, "", "comparing the output directories with the input directories", {}, false, false},
      {26, "from_1_xmls = os.listdir(xml_from_1_dir)", "listing %", {"xml_from_1_dir"}, false,
       false},
      {27, "from_2_xmls = os.listdir(xml_from_2_dir)", "listing %", {"xml_from_2_dir"}, false,
       false},
      {29, "for xml_name in from_1_xmls:", "taking the next entry of the listing of %",
       {"xml_from_1_dir"}, false, false},
      {31, "name, ext = os.path.splitext(xml_name)", "splitting the entry name", {}, true, false},
      {32, "jpg_from_file = os.path.join(jpg_from_1_dir, name + \".jpg\")",
       "joining % and the image name", {"jpg_from_1_dir"}, true, false},
      {33, "jpg_to_file = os.path.join(jpg_to_dir, name + \".jpg\")",
       "joining % and the image name", {"jpg_to_dir"}, true, false},
      {34, "shutil.copy(jpg_from_file, jpg_to_file)", "copying % to %",
       {"jpg_from_file", "jpg_to_file"}, true, false},
      {36, "xml_from_1_file = os.path.join(xml_from_1_dir, xml_name)",
       "joining % and the entry name", {"xml_from_1_dir"}, true, false},
      {37, "xml_to_file = os.path.join(xml_to_dir, xml_name)", "joining % and the entry name",
       {"xml_to_dir"}, true, false},
      {39, "if xml_name in from_2_xmls:", "looking the entry up in the listing of %",
       {"xml_from_2_dir"}, true, false},
      {40, "xml_from_2_file = os.path.join(xml_from_2_dir, xml_name)",
       "joining % and the entry name", {"xml_from_2_dir"}, true, false},
      {41, "tree_from_1 = ET.parse(xml_from_1_file)", "parsing %", {"xml_from_1_file"}, true,
       false},
      {42, "root_from_1 = tree_from_1.getroot()", "taking the root element of %",
       {"xml_from_1_file"}, true, false},
      {43, "tree_from_2 = ET.parse(xml_from_2_file)", "parsing %", {"xml_from_2_file"}, true,
       false},
      {44, "root_from_2 = tree_from_2.getroot()", "taking the root element of %",
       {"xml_from_2_file"}, true, false},
      {47, "objs = tree_from_2.findall(\"object\")", "collecting the object elements of %",
       {"xml_from_2_file"}, true, false},
      {48, "root_from_1.extend(objs)", "appending the object elements of % to the root of %",
       {"xml_from_2_file", "xml_from_1_file"}, true, false},
      {49, "tree_from_1.write(xml_to_file)", "writing %", {"xml_to_file"}, true, false},
      {50, "print \"{} merged\".format(xml_name)", "printing the line for it", {}, true, false},
      {54, "shutil.copy(xml_from_1_file, xml_to_file)", "copying % to %",
       {"xml_from_1_file", "xml_to_file"}, true, false},
      {55, "print \"{} copied\".format(xml_name)", "printing the line for it", {}, true, false},
      {57, "for xml_name in from_2_xmls:", "taking the next entry of the listing of %",
       {"xml_from_2_dir"}, false, false},
      {58, "if xml_name not in from_1_xmls:", "looking the entry up in the listing of %",
       {"xml_from_1_dir"}, true, false},
      {60, "xml_from_2_file = os.path.join(xml_from_2_dir, xml_name)",
       "joining % and the entry name", {"xml_from_2_dir"}, true, false},
      {61, "xml_to_file = os.path.join(xml_to_dir, xml_name)", "joining % and the entry name",
       {"xml_to_dir"}, true, false},
      {62, "shutil.copy(xml_from_2_file, xml_to_file)", "copying % to %",
       {"xml_from_2_file", "xml_to_file"}, true, false},
      {65, "name, ext = os.path.splitext(xml_name)", "splitting the entry name", {}, true, false},
      {66, "jpg_from_file = os.path.join(jpg_from_2_dir, name + \".jpg\")",
       "joining % and the image name", {"jpg_from_2_dir"}, true, false},
      {67, "jpg_to_file = os.path.join(jpg_to_dir, name + \".jpg\")",
       "joining % and the image name", {"jpg_to_dir"}, true, false},
      {68, "shutil.copy(jpg_from_file, jpg_to_file)", "copying % to %",
       {"jpg_from_file", "jpg_to_file"}, true, false},
      {69, "print \"{} copied\".format(xml_name)", "printing the line for it", {}, true, false},
      // The split lists (--splits), after the last entry.
      {71, "lists_from_1_dir = os.path.join(from_1_dir, \"ImageSets\", \"Main\")",
       "joining % and 'ImageSets/Main'", {"from_1_dir"}, false, false},
      {72, "lists_from_2_dir = os.path.join(from_2_dir, \"ImageSets\", \"Main\")",
       "joining % and 'ImageSets/Main'", {"from_2_dir"}, false, false},
      {73, "lists_to_dir = os.path.join(to_dir, \"ImageSets\", \"Main\")",
       "joining % and 'ImageSets/Main'", {"to_dir"}, false, false},
      {75, "from_1_lists = os.listdir(lists_from_1_dir) if os.path.isdir(lists_from_1_dir) else []",
       "listing %", {"lists_from_1_dir"}, false, false},
      {76, "for list_name in from_1_lists:", "taking the next entry of the listing of %",
       {"lists_from_1_dir"}, false, false},
      {77, "list_file = os.path.join(lists_from_1_dir, list_name)", "joining % and the list name",
       {"lists_from_1_dir"}, false, false},
      {78, "if list_name.endswith(\".txt\") and os.path.isfile(list_file):",
       "testing whether % is a list", {"list_file"}, false, false},
      {79, "list_text = open(list_file, \"rb\").read()", "reading %", {"list_file"}, false, false},
      {81, "from_2_lists = os.listdir(lists_from_2_dir) if os.path.isdir(lists_from_2_dir) else []",
       "listing %", {"lists_from_2_dir"}, false, false},
      {82, "for list_name in from_2_lists:", "taking the next entry of the listing of %",
       {"lists_from_2_dir"}, false, false},
      {83, "list_file = os.path.join(lists_from_2_dir, list_name)", "joining % and the list name",
       {"lists_from_2_dir"}, false, false},
      {84, "if list_name.endswith(\".txt\") and os.path.isfile(list_file):",
       "testing whether % is a list", {"list_file"}, false, false},
      {85, "list_text = open(list_file, \"rb\").read()", "reading %", {"list_file"}, false, false},
      {87, "to_names = [n[:-4] for n in from_1_xmls + [n for n in from_2_xmls if n not in "
           "from_1_xmls] if n.endswith(\".xml\")]",
       "collecting the names of the annotations written", {}, false, false},
      {88, "for name in to_names:", "taking the next name of the annotations written", {}, false,
       false},
      {89, "xml_to_file = os.path.join(xml_to_dir, name + \".xml\")",
       "joining % and the annotation name", {"xml_to_dir"}, false, false},
      {90, "tree_to = ET.parse(xml_to_file)", "parsing %", {"xml_to_file"}, false, false},
      {91, "objs_to = tree_to.findall(\"object\")", "collecting the object elements of %",
       {"xml_to_file"}, false, false},
      {92, "classes = [(obj.findtext(\"name\", \"\"), obj.findtext(\"difficult\", \"\")) for obj in "
           "objs_to]",
       "reading the classes of the objects of %", {"xml_to_file"}, false, false},
      // Like line 25, a refusal and a computation without statements of
      // their own.
      {94, "", "comparing % with the input directories", {"lists_to_dir"}, false, false},
      {95, "if not os.path.exists(lists_to_dir):", "testing whether % exists", {"lists_to_dir"},
       false, false},
      {96, "os.makedirs(lists_to_dir)", "creating %", {"lists_to_dir"}, false, false},
      {97, "", "making the split lists", {}, false, false},
      {98, "for list_name, list_text in to_lists:", "taking the next split list to write", {},
       false, false},
      {99, "list_to_file = os.path.join(lists_to_dir, list_name)", "joining % and the list name",
       {"lists_to_dir"}, false, false},
      {100, "open(list_to_file, \"wb\").write(list_text)", "writing %", {"list_to_file"}, false,
       false},
  };
  // Returning a reference is sound because the table is static; pointers to its rows, such as
  // step_at gives out, stay valid for the same reason.
  return table;
}

// Line numbers have gaps where the body has no step, such as 5, 10 and 13, so a line cannot serve
// as an index into the table and is searched for instead.
const Step* step_at(int line) {
  const std::vector<Step>& table = steps();
  // Finds the first row whose line is not below the wanted one. The comparison takes a row and a
  // plain number, in that order, as lower_bound calls it.
  auto found = std::lower_bound(table.begin(), table.end(), line,
                                [](const Step& step, int wanted) { return step.line < wanted; });
  return found != table.end() && found->line == line ? &*found : nullptr;
}

std::optional<std::string> doing(int line, const ShownAttribute& shown, bool refusing) {
  if (line == 1 && shown("sys")) return "binding __test__";
  const Step* step = step_at(line);
  if (!step) return std::nullopt;
  // The refusal of line 11 comes before its test, which says nothing of it.
  static const Step kRefusalOfLine11 = {
      11, "", "comparing % with the input roots and their directories", {"to_dir"}, false, false};
  if (refusing && line == 11) step = &kRefusalOfLine11;
  std::string text;
  size_t next = 0;
  for (const char* c = step->doing; *c; ++c) {
    if (*c != '%') {
      text += *c;
      continue;
    }
    std::optional<std::string> value = shown(step->files.at(next++));
    if (!value) return std::nullopt;
    text += *value;
  }
  return text;
}

// Builds a new list on each call, which the caller owns.
std::vector<std::string> statement_texts() {
  // The last row's line, now 100, gives the size, which is enough only because the rows ascend; a
  // larger line placed earlier would be written out of bounds below.
  std::vector<std::string> lines(static_cast<size_t>(steps().back().line));
  for (const Step& step : steps()) lines[static_cast<size_t>(step.line - 1)] = step.statement;
  return lines;
}

}  // namespace corvane

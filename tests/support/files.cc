/*
 * Builds small datasets on the real disk and reads trees back as text for comparison. make_dataset
 * writes the annotations and their images through write_file, and each image's content names its
 * dataset and stem, so a later snapshot shows which input an image came from. Files are written
 * and read in binary, which keeps line ends as given.
 */
#include "tests/support/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace corvane::testing {

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs a writable string of its own.
  std::string pattern = (fs::temp_directory_path() / "corvane-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overloads taking an error code keep the cleanup from throwing out of a destructor.
  std::error_code ignored;
  // Tests may leave read-only directories behind; make them removable.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored))
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string annotation(const std::string& root, const std::vector<std::string>& children) {
  std::string doc = "<" + root + ">";
  for (const std::string& child : children) doc += child;
  return doc + "</" + root + ">";
}

std::string object(const std::string& label) {
  return "<object><name>" + label + "</name><bndbox><xmin>1</xmin><ymin>2</ymin>"
         "<xmax>3</xmax><ymax>4</ymax></bndbox></object>";
}

std::string stem_of(const std::string& entry_name) {
  // The interpreter's splitext: the last dot, unless only dots precede it.
  size_t dot = entry_name.rfind('.');
  // ".xml" has its last dot at 0 and its first other character at 1, so it is returned whole,
  // while "a.b.xml" gives "a.b".
  if (dot == std::string::npos || entry_name.find_first_not_of('.') > dot) return entry_name;
  return entry_name.substr(0, dot);
}

std::string image_content(const fs::path& root, const std::string& stem) {
  return "image of " + root.filename().string() + "/" + stem;
}

void make_dataset(const fs::path& root, const Dataset& dataset) {
  fs::create_directories(root / "Annotations");
  fs::create_directories(root / "JPEGImages");
  for (const auto& [name, content] : dataset.annotations) {
    write_file(root / "Annotations" / name, content);
    // without_images holds entry names with their extension, so the comparison is with name and
    // not its stem.
    bool without_image = std::find(dataset.without_images.begin(), dataset.without_images.end(),
                                   name) != dataset.without_images.end();
    if (!without_image)
      write_file(root / "JPEGImages" / (stem_of(name) + ".jpg"), image_content(root, stem_of(name)));
  }
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  // A missing root gives an empty map, where the iterator below would throw.
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), root).string()] = read_file(entry.path());
  return files;
}

}  // namespace corvane::testing

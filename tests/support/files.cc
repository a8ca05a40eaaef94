#include "tests/support/files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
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

// A random document: a tree of the annotation's tags with texts, attributes
// and line ends between, now and then broken by one piece put in, taken
// out or changed to something the plain form leaves to expat.
std::string random_document(std::mt19937& random) {
  auto below = [&random](size_t n) { return static_cast<size_t>(random() % n); };
  const std::vector<std::string> tags = {"annotation", "object", "name", "bndbox", "x"};
  const std::vector<std::string> texts = {"", "dog", " Big Cat\r\n", "\r", "a\rb", "\t", " 7 ", ">"};
  const std::vector<std::string> attributes = {"",          " a='1'", " a=\"x>y\" b='2'",
                                               "\r\nc = '3'", " a='1'b='2'"};
  std::string d;
  std::function<void(int)> element = [&](int depth) {
    const std::string& tag = tags[below(depth == 0 ? 1 : tags.size())];
    d += "<" + tag + attributes[below(attributes.size())];
    if (depth > 0 && below(5) == 0) {
      d += below(2) ? "/>" : " />";
      return;
    }
    d += ">" + texts[below(texts.size())];
    for (size_t n = depth < 3 ? below(4) : 0; n > 0; --n) {
      element(depth + 1);
      d += texts[below(texts.size())];
    }
    d += "</" + tag + (below(4) ? ">" : " >");
  };
  d += below(2) ? "" : "\r\n ";
  element(0);
  d += below(2) ? "" : "\n";
  const std::vector<std::string> breakers = {
      "<", ">", "</x>", "<x>", "&amp;", "&#65;", "]]>", "<![CDATA[a]]>", "<!-- c -->", "<?p x?>",
      "<a:b/>", " xmlns='u'", " a='1' a='2'", " a=1", "\xc3\xa4", "\x01", std::string(1, '\0'),
      "\"", "'", "=", " "};
  if (below(3) == 0) {
    size_t at = below(d.size() + 1);
    if (below(2)) d.insert(at, breakers[below(breakers.size())]);
    else d.erase(at, 1 + below(3));
  }
  return d;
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

std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    if (line.find(part) != std::string::npos) lines.push_back(line);
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

}  // namespace corvane::testing

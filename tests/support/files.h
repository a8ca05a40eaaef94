// Real-disk fixtures: a temporary directory per test and small VOC datasets
// made in it.
#pragma once

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace corvane::testing {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& content);
std::string read_file(const fs::path& path);
// The lines of a text (a report file) that hold <part>.
std::vector<std::string> lines_with(const std::string& text, const std::string& part);

// An annotation with the given root tag and children (already serialised),
// e.g. annotation("annotation", {object("car")}).
std::string annotation(const std::string& root, const std::vector<std::string>& children);
std::string object(const std::string& label);

// A random document: a tree of the annotation's tags with texts, attributes
// and line ends between, now and then broken by one piece put in, taken
// out or changed to something the plain form leaves to expat.
std::string random_document(std::mt19937& random);

// One dataset: <root>/Annotations/<name> with its document, and, unless
// listed in `without_images`, <root>/JPEGImages/<stem>.jpg holding
// "image of <root's last part>/<stem>".
struct Dataset {
  std::map<std::string, std::string> annotations;  // entry name -> content
  std::vector<std::string> without_images;         // entry names
};
void make_dataset(const fs::path& root, const Dataset& dataset);
std::string image_content(const fs::path& root, const std::string& stem);
std::string stem_of(const std::string& entry_name);

// Every regular file under <root>, relative path -> content.
std::map<std::string, std::string> snapshot(const fs::path& root);

}  // namespace corvane::testing

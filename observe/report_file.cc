#include "observe/report_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "merge/file_place.h"

namespace corvane::command::observe {

std::string shown_path(const std::string& path) {
  char quote = path.find('\'') != std::string::npos && path.find('"') == std::string::npos ? '"'
                                                                                           : '\'';
  std::string shown(1, quote);
  for (unsigned char c : path) {
    if (c == quote || c == '\\') {
      shown += '\\';
      shown += static_cast<char>(c);
    } else if (c == '\t') {
      shown += "\\t";
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c < 0x20 || c >= 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      shown += escape;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown + quote;
}

std::optional<std::string> refuse_report_place(const std::string& file,
                                               const std::vector<std::string>& roots,
                                               bool split_lists) {
  OwnFilePlaces places;
  for (size_t i = 0; i < roots.size() && i < 2; ++i) places.input_roots.push_back(roots[i]);
  if (roots.size() >= 3) {
    places.output_root = roots[2];
    for (const char* name : {"JPEGImages", "Annotations"})
      places.output_directories.push_back(join_name(roots[2], name));
    if (split_lists) places.output_directories.push_back(join_name(roots[2], "ImageSets/Main"));
  }
  std::optional<PlaceRefusal> refused = refuse_file_place(file, places);
  if (!refused) return std::nullopt;
  std::string refusal = "report file " + shown_path(file) + " " + refused->what;
  if (!refused->place.empty()) refusal += " " + shown_path(refused->place);
  return refusal;
}

ReportFile::ReportFile(const std::string& file, Clock clock, std::string* error)
    : clock_(std::move(clock)) {
  fd_ = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd_ < 0) {
    *error = std::strerror(errno);
    return;
  }
  flushed_at_ = clock_();
}

ReportFile::~ReportFile() {
  flush();
  if (fd_ >= 0) close(fd_);
}

void ReportFile::write(const std::string& line) {
  if (fd_ < 0 || !failure_.empty()) return;
  pending_ += line;
  constexpr size_t kBlock = 1 << 16;
  if (pending_.size() >= kBlock || clock_() - flushed_at_ >= 0.1) flush();
}

void ReportFile::flush() {
  if (fd_ < 0 || !failure_.empty()) return;
  size_t done = 0;
  while (done < pending_.size()) {
    ssize_t wrote = ::write(fd_, pending_.data() + done, pending_.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      failure_ = std::strerror(wrote < 0 ? errno : ENOSPC);
      break;
    }
    done += static_cast<size_t>(wrote);
  }
  pending_.clear();
  flushed_at_ = clock_();
}

}  // namespace corvane::command::observe

#include "command/observe/progress_line.h"

#include <cmath>
#include <cstdio>

namespace corvane::command::observe {
namespace {

// "0:06", "12:40", "1:02:03".
std::string clock_time(long seconds) {
  char text[32];
  if (seconds >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", seconds / 60, seconds % 60);
  return text;
}

}  // namespace

ProgressLine::ProgressLine(Clock clock, Sink sink, int width)
    : clock_(std::move(clock)), sink_(std::move(sink)), width_(width) {}

std::string ProgressLine::text(long handled, long total, double seconds) {
  std::string line = "corvane: " + std::to_string(handled) + "/" + std::to_string(total) + " names";
  if (handled <= 0 || seconds <= 0) return line;
  double rate = handled / seconds;
  long left = handled >= total ? 0 : static_cast<long>(std::ceil((total - handled) / rate));
  return line + ", " + std::to_string(std::lround(rate)) + " names/s, " + clock_time(left) +
         " left";
}

void ProgressLine::start(long total) {
  total_ = total;
  handled_ = 0;
  started_ = clock_();
  draw(started_);
}

void ProgressLine::advance() {
  ++handled_;
  if (total_ < 0) return;
  double now = clock_();
  // Erased or not, the line is drawn again only once the last drawing is
  // old enough: a run of notes never makes it flicker.
  if (now - drawn_at_ >= kRedrawInterval) draw(now);
}

void ProgressLine::draw(double now) {
  std::string line = text(handled_, total_, now - started_);
  // One column short of the width: a line as wide as the terminal leaves
  // the cursor waiting to wrap on some terminals.
  if (width_ > 1 && line.size() >= static_cast<size_t>(width_)) line.resize(width_ - 1);
  std::string out = "\r" + line;
  if (line.size() < drawn_width_) {
    out.append(drawn_width_ - line.size(), ' ');
    out += "\r" + line;
  }
  sink_(out);
  drawn_width_ = line.size();
  drawn_at_ = now;
}

void ProgressLine::erase() {
  if (drawn_width_ == 0) return;
  sink_("\r" + std::string(drawn_width_, ' ') + "\r");
  drawn_width_ = 0;
}

std::string summary_line(long names, long merged, long copied, double seconds) {
  char time[32];
  std::snprintf(time, sizeof time, "%.1f", seconds);
  std::string line = "corvane: " + std::to_string(names) + (names == 1 ? " name" : " names") +
                     " in " + time + " s: " + std::to_string(merged) + " merged, " +
                     std::to_string(copied) + " copied";
  if (merged > 0)
    line += "; the second input's " + std::to_string(merged) +
            (merged == 1 ? " image of a merged name not copied" : " images of merged names not copied");
  return line;
}

}  // namespace corvane::command::observe

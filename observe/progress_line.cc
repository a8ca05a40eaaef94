#include "observe/progress_line.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace corvane::command::observe {
namespace {

// The bar's cells: at most kBarMost, and none when fewer than kBarLeast fit.
constexpr size_t kBarMost = 40, kBarLeast = 10, kBarAnyWidth = 20;
// The room the rate and the times take beside the count at a few thousand
// names a second, "  4676/s  0:02<0:03": the bar leaves it to them, so that
// it keeps its size while the numbers change.
constexpr size_t kRateAndTimes = 19;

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

std::string bar(long handled, long total, size_t cells) {
  size_t filled = total <= 0 || handled >= total
                      ? cells
                      : static_cast<size_t>(handled) * cells / static_cast<size_t>(total);
  return "[" + std::string(filled, '#') + std::string(cells - filled, ' ') + "]";
}

}  // namespace

ProgressLine::ProgressLine(Clock clock, Sink sink, int width)
    : clock_(std::move(clock)), sink_(std::move(sink)), width_(width) {}

std::string ProgressLine::text(long handled, long total, double seconds, int width) {
  long share = total <= 0 || handled >= total ? 100 : handled * 100 / total;
  char head[32];
  std::snprintf(head, sizeof head, "corvane: %3ld%%", share);
  const std::string share_field = head;
  // The fields after the bar, left to right, each with the spaces before it.
  std::vector<std::string> fields = {" " + std::to_string(handled) + "/" + std::to_string(total) +
                                     " names"};
  if (handled > 0 && seconds > 0) {
    double rate = handled / seconds;
    long left = handled >= total ? 0 : static_cast<long>(std::ceil((total - handled) / rate));
    fields.push_back("  " + std::to_string(std::lround(rate)) + "/s");
    fields.push_back("  " + clock_time(static_cast<long>(seconds)) + "<" + clock_time(left));
  }
  auto line = [&](size_t count) {
    std::string joined = share_field;
    for (size_t i = 0; i < count; ++i) joined += fields[i];
    return joined;
  };
  std::string all = line(fields.size());
  if (width <= 0) {
    return share_field + " " + bar(handled, total, kBarAnyWidth) +
           all.substr(share_field.size());
  }
  // One column short of the width: a line as wide as the terminal leaves
  // the cursor waiting to wrap on some terminals.
  size_t room = static_cast<size_t>(width) - 1;
  // " [" and "]" around the cells; " 30000/30000 names", the count as wide
  // as it gets.
  size_t widest_rest =
      share_field.size() + 3 + 2 * std::to_string(total).size() + 8 + kRateAndTimes;
  if (room >= widest_rest + kBarLeast && room >= all.size() + 3 + kBarLeast) {
    size_t cells = std::min({kBarMost, room - widest_rest, room - all.size() - 3});
    return share_field + " " + bar(handled, total, cells) + all.substr(share_field.size());
  }
  for (size_t count = fields.size() + 1; count-- > 0;)
    if (line(count).size() <= room) return line(count);
  return "";
}

void ProgressLine::update(double now) {
  text_ = text(handled_, total_, now - started_, width_);
  updated_at_ = now;
}

std::string ProgressLine::erasing() {
  if (shown_ == 0) return "";
  std::string out = "\r" + std::string(shown_, ' ') + "\r";
  shown_ = 0;
  return out;
}

std::string ProgressLine::drawing() {
  // A shorter line goes over a clean one.
  std::string out = text_.size() < shown_ ? erasing() : "";
  erased_ = false;
  if (text_.empty()) return out;
  if (out.empty() || out.back() != '\r') out += '\r';
  out += text_;
  shown_ = text_.size();
  return out;
}

void ProgressLine::start(long total) {
  total_ = total;
  handled_ = 0;
  started_ = clock_();
  update(started_);
  std::string out = drawing();
  if (!out.empty()) sink_(out);
}

void ProgressLine::advance() {
  ++handled_;
  if (total_ < 0) return;
  double now = clock_();
  // Brought up to date only once the last update is old enough, so that a
  // stream of names never makes it flicker; drawn again at once after other
  // text took its place.
  bool due = now - updated_at_ >= kRedrawInterval;
  if (due) update(now);
  if (due || erased_) {
    std::string out = drawing();
    if (!out.empty()) sink_(out);
  }
}

void ProgressLine::erase() {
  if (total_ < 0) return;
  erased_ = true;
  std::string out = erasing();
  if (!out.empty()) sink_(out);
}

void ProgressLine::write_above(std::string_view lines) {
  if (total_ < 0) {
    sink_(lines);
    return;
  }
  double now = clock_();
  if (now - updated_at_ >= kRedrawInterval) update(now);
  std::string out = erasing();
  out += lines;
  out += drawing();
  sink_(out);
}

std::string summary_line(long names, long merged, long copied, double seconds,
                         std::optional<long> dropped) {
  char time[32];
  std::snprintf(time, sizeof time, "%.1f", seconds);
  std::string line = "corvane: " + std::to_string(names) + (names == 1 ? " name" : " names") +
                     " in " + time + " s: " + std::to_string(merged) + " merged, " +
                     std::to_string(copied) + " copied";
  if (merged > 0)
    line += "; the second input's " + std::to_string(merged) +
            (merged == 1 ? " image of a merged name not copied" : " images of merged names not copied");
  if (dropped)
    line += "; " + std::to_string(*dropped) +
            (*dropped == 1 ? " repeated object dropped" : " repeated objects dropped");
  return line;
}

}  // namespace corvane::command::observe

// The progress line on a terminal's stderr: names handled out of the total,
// the rate and the time left, redrawn in place at most ten times a second
// and erased before anything else is written there.
//
// The line is drawn with a carriage return and erased with spaces, so no
// terminal capability is needed; it is kept shorter than the terminal is
// wide, since a line that wraps cannot be redrawn in place.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace corvane::command::observe {

class ProgressLine {
 public:
  // Seconds on a clock that never goes back.
  using Clock = std::function<double()>;
  // Where the line goes: the terminal, or a test's string.
  using Sink = std::function<void(std::string_view)>;

  static constexpr double kRedrawInterval = 0.1;

  // `width`: the terminal's columns (0 when not known).
  ProgressLine(Clock clock, Sink sink, int width);

  // The total is known: the line appears, with nothing handled yet.
  void start(long total);
  // One more name handled; the line is redrawn when the last drawing is at
  // least kRedrawInterval old.
  void advance();
  // Takes the line off the terminal, if it is there; the next advance that
  // is due draws it again.  Cheap when there is nothing to erase.
  void erase();

  long handled() const { return handled_; }

  // "corvane: 12000/35000 names, 4100 names/s, 0:06 left"; the rate and
  // the time left once there is a rate to tell.
  static std::string text(long handled, long total, double seconds);

 private:
  void draw(double now);

  Clock clock_;
  Sink sink_;
  int width_;
  long total_ = -1;  // not started
  long handled_ = 0;
  double started_ = 0;
  double drawn_at_ = 0;
  size_t drawn_width_ = 0;  // 0: nothing on the terminal
};

// The line after a completed run: "corvane: 35000 names in 4.1 s: 5000
// merged, 30000 copied", and what became of the second input's images of
// the merged names.
std::string summary_line(long names, long merged, long copied, double seconds);

}  // namespace corvane::command::observe

// The progress line on a terminal's stderr, pinned under the other text:
//
//   corvane:  42% [####      ] 12642/30000 names  4682/s  0:02<0:04
//
// the share of the names handled, a bar when there is room, the names
// handled out of the total, the rate, and the time taken and the time
// left.  It is brought up to date at most ten times a second.  Before a
// line of other text goes to the terminal it is erased; after that line it
// is drawn again, in the same write when the text is ours, and at once after
// a name's line, which the interpreter's own stdout writes.
//
// The line is drawn with a carriage return and erased with spaces, so no
// terminal capability is needed; it is kept shorter than the terminal is
// wide, since a line that wraps cannot be redrawn in place, and it shrinks
// by leaving out whole fields, never by cutting one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::command::observe {

class ProgressLine {
 public:
  // Seconds on a clock that never goes back.
  using Clock = std::function<double()>;
  // Where the line goes: the terminal, or a test's string.  Each call is
  // one write.
  using Sink = std::function<void(std::string_view)>;

  static constexpr double kRedrawInterval = 0.1;

  // `width`: the terminal's columns (0 when not known: nothing is left out).
  ProgressLine(Clock clock, Sink sink, int width);

  // The total is known: the line appears, with nothing handled yet.
  void start(long total);
  // One more name handled, its line just written: the line is drawn again
  // if it was erased for that line, and brought up to date when the last
  // update is at least kRedrawInterval old.
  void advance();
  // Takes the line off the terminal, if it is there, for other text; the
  // next advance() draws it again.  Cheap when there is nothing to erase.
  void erase();
  // Writes `lines` (whole lines of other text) in one write: the line
  // erased before them and drawn again under them.  Before start(), the
  // lines alone.
  void write_above(std::string_view lines);

  long handled() const { return handled_; }

  // The line for `width` columns (0: any width, with a bar of 20 cells).
  // The bar is left out first, then the other fields from the right: the
  // times, the rate, the count; empty when not even the share ("corvane:
  // 42%") fits.  The rate and the times appear once there is a rate to tell.
  static std::string text(long handled, long total, double seconds, int width);

 private:
  void update(double now);
  // The bytes that erase / draw the line, and what is on the terminal then.
  std::string erasing();
  std::string drawing();

  Clock clock_;
  Sink sink_;
  int width_;
  long total_ = -1;  // not started
  long handled_ = 0;
  double started_ = 0;
  double updated_at_ = 0;
  std::string text_;     // the line as last brought up to date
  size_t shown_ = 0;     // its columns on the terminal; 0: not there
  bool erased_ = false;  // erased for other text: due to come back
};

// The line after a completed run: "corvane: 35000 names in 4.1 s: 5000
// merged, 30000 copied", and what became of the second input's images of
// the merged names; with --drop-repeats, the objects it dropped.
std::string summary_line(long names, long merged, long copied, double seconds,
                         std::optional<long> dropped = std::nullopt);

}  // namespace corvane::command::observe

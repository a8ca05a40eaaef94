#include "command/stop_line.h"

#include "observe/watch.h"

namespace corvane::command {

Stop stop_at(int statement_line, const ShownAttribute& shown, bool refusing) {
  Stop stop;
  stop.line = statement_line;
  const Step* step = step_at(statement_line);
  if (step && step->of_entry) stop.entry = shown("xml_name");
  stop.doing = doing(statement_line, shown, refusing);
  return stop;
}

Stop stop_at(const Module& m) {
  return stop_at(m.position.statement_line, [&m](const char* name) { return m.shown(name); },
                 m.position.refusing);
}

std::string stop_place(const Stop& stop) {
  std::string line = "line " + std::to_string(stop.line);
  return stop.entry ? "entry " + *stop.entry + ", " + line : line;
}

std::string stop_line(const Stop& stop) {
  std::string line = "corvane: stopped at " + stop_place(stop);
  if (stop.doing) line += ": " + *stop.doing;
  return line;
}

std::string problem_place(const Stop& stop) {
  std::string place = "line " + std::to_string(stop.line);
  if (stop.entry) place += ": entry " + *stop.entry;
  if (stop.doing) place += ": " + *stop.doing;
  return place;
}

observe::StepFailure step_failure(const Module& m, const Stop& stop, std::string exception) {
  observe::StepFailure failure;
  failure.line = stop.line;
  if (stop.entry) failure.entry = observe::bound_bytes(m, m.names.xml_name);
  failure.exception = std::move(exception);
  failure.doing = stop.doing;
  return failure;
}

}  // namespace corvane::command

#include "observe/account.h"

#include <cstdio>

#include "observe/json_lines.h"

namespace corvane::command::observe {
namespace {

void failure_fields(JsonObject& record, const StepFailure& failure) {
  if (failure.line > 0)
    record.number("line", failure.line);
  else
    record.null("line");
  if (failure.entry)
    record.text("entry", *failure.entry);
  else
    record.null("entry");
  record.text("exception", failure.exception);
  if (failure.doing)
    record.text("doing", *failure.doing);
  else
    record.null("doing");
}

// "failed": N and "failed_names": [...], for a record of a run that keeps
// going.
void failed_fields(JsonObject& record, const std::vector<std::string>& names) {
  JsonArray list;
  for (const std::string& name : names) list.text(name);
  record.number("failed", static_cast<long>(names.size())).raw("failed_names", list.json());
}

}  // namespace

Account::Account(Settings settings, Clock clock, std::unique_ptr<ReportFile> report)
    : settings_(std::move(settings)),
      clock_(std::move(clock)),
      started_(clock_()),
      report_(std::move(report)) {
  if (settings_.progress) progress_.emplace(clock_, settings_.terminal, settings_.width);
}

void Account::write(const std::string& line) {
  if (report_) report_->write(line);
}

void Account::listed(long first, long second, long names) {
  write(json_record("listed").number("first", first).number("second", second).number("names", names).line());
  if (progress_) progress_->start(names);
}

void Account::before_output() {
  if (progress_ && settings_.stdout_on_terminal) progress_->erase();
}

void Account::stderr_line(const std::string& line) {
  // Up to a NUL, as printf's %s writes it.
  const char* text = line.c_str();
  if (progress_)
    progress_->write_above(std::string(text) + "\n");
  else
    std::fprintf(stderr, "%s\n", text);
}

void Account::before_stderr() {
  if (progress_) progress_->erase();
}

void Account::handled(const HandledName& name) {
  ++(name.merged ? merged_ : copied_);
  dropped_ += static_cast<long>(name.dropped.size());
  if (progress_) progress_->advance();
  if (report_) {
    for (const DroppedRecord& drop : name.dropped) {
      JsonArray box, repeats_box;
      for (const std::string& corner : drop.box) box.text(corner);
      for (const std::string& corner : drop.repeats_box) repeats_box.text(corner);
      JsonObject record = json_record("dropped");
      record.text("name", name.name)
          .text("file", drop.file)
          .raw("object", JsonObject().text("name", drop.name).raw("box", box.json()).json())
          .raw("repeats",
               JsonObject().text("name", drop.repeats_name).raw("box", repeats_box.json()).json());
      if (drop.iou) {
        char iou[32];
        std::snprintf(iou, sizeof iou, "%.6g", *drop.iou);
        record.raw("iou", iou);
      }
      write(record.line());
    }
    JsonArray files;
    for (const WrittenFile& file : name.files) {
      JsonArray from;
      for (const std::string& source : file.from) from.text(source);
      files.raw(JsonObject().text("path", file.path).raw("from", from.json()).json());
    }
    JsonObject record = json_record("name");
    record.text("name", name.name).text("action", name.merged ? "merged" : "copied");
    if (name.merged)
      record.numbers("inputs", {1, 2});
    else
      record.numbers("inputs", {name.input});
    if (name.rewritten) record.boolean("rewritten", true);
    write(record.raw("files", files.json()).line());
  }
}

void Account::list_written(const std::string& path) {
  write(json_record("list").text("path", path).line());
}

void Account::name_failed(const StepFailure& failure) {
  failed_.push_back(failure.entry.value_or(""));
  if (progress_) progress_->advance();
  JsonObject record = json_record("failure");
  failure_fields(record, failure);
  write(record.line());
}

namespace {

// 'a', 'b' and 'c'.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) list += i + 1 == names.size() ? " and " : ", ";
    list += "'" + names[i] + "'";
  }
  return list;
}

std::string objects_counted(long count) {
  return std::to_string(count) + (count == 1 ? " object" : " objects");
}

}  // namespace

void Account::renamed(const std::vector<RenameTotal>& renames,
                      const std::vector<JoinedClasses>& joined, long rewritten, bool foreseen) {
  long objects = 0;
  for (const RenameTotal& r : renames) {
    objects += r.objects;
    std::string option = "--rename-class " + r.from + "=" + r.to;
    if (foreseen && r.objects)
      stderr_line("corvane: dry run: " + option + " would rename " + objects_counted(r.objects));
    if (!r.objects)
      stderr_line("corvane: " + option + (foreseen ? " would rename" : " renamed") +
                  " nothing: no object's class is '" + r.from + "'");
    write(json_record("rename")
              .text("from", r.from)
              .text("to", r.to)
              .number("objects", r.objects)
              .boolean("unused", r.objects == 0)
              .line());
  }
  for (const JoinedClasses& j : joined) {
    std::vector<std::string> from = j.from;
    if (j.found_as_class) from.push_back(j.to);
    stderr_line("corvane: classes " + quoted_list(from) + (foreseen ? " would be" : " are") +
                " one class '" + j.to + "' now" +
                (j.found_as_class ? " ('" + j.to + "' was a class already)" : ""));
    JsonArray list;
    for (const std::string& name : j.from) list.text(name);
    write(json_record("classes_joined")
              .text("to", j.to)
              .raw("from", list.json())
              .boolean("already_a_class", j.found_as_class)
              .line());
  }
  if (foreseen && rewritten)
    stderr_line("corvane: dry run: " + std::to_string(rewritten) +
                (rewritten == 1 ? " copied annotation" : " copied annotations") +
                " would be written renamed, not copied byte for byte");
  renamed_ = objects;
  rewritten_ = rewritten;
}

void Account::completed() {
  before_stderr();
  double seconds = clock_() - started_;
  JsonObject totals = json_record("totals");
  totals.number("names", names()).number("merged", merged_).number("copied", copied_);
  if (settings_.counts_dropped) totals.number("dropped", dropped_);
  if (renamed_) totals.number("renamed", *renamed_).number("rewritten", *rewritten_);
  totals.seconds("seconds", seconds);
  if (keep_going_) failed_fields(totals, failed_);
  write(totals.line());
  if (report_) report_->flush();
  if (!progress_) return;
  std::optional<long> dropped;
  if (settings_.counts_dropped) dropped = dropped_;
  std::string summary = summary_line(names(), merged_, copied_, seconds, dropped);
  if (renamed_) summary += "; " + objects_counted(*renamed_) + " renamed";
  if (keep_going_) summary += "; " + std::to_string(failed()) + " failed";
  settings_.terminal(summary + "\n");
}

void Account::stopped(const StepFailure& stop, const std::optional<std::string>& stop_line) {
  before_stderr();
  JsonObject record = json_record("stop");
  failure_fields(record, stop);
  if (stop_line)
    record.text("stop_line", *stop_line);
  else
    record.null("stop_line");
  // The counts of totals, so far.
  record.number("names", names()).number("merged", merged_).number("copied", copied_);
  if (settings_.counts_dropped) record.number("dropped", dropped_);
  if (renamed_) record.number("renamed", *renamed_).number("rewritten", *rewritten_);
  record.seconds("seconds", clock_() - started_);
  if (keep_going_) failed_fields(record, failed_);
  write(record.line());
  if (report_) report_->flush();
}

void Account::problem(const StepFailure& problem) {
  JsonObject record = json_record("problem");
  failure_fields(record, problem);
  write(record.line());
}

void Account::note(const Note& note) {
  if (!report_) return;
  JsonArray files;
  for (const std::string& file : note.files) files.text(file);
  write(json_record("note")
            .text("kind", note.kind)
            .text("entry", note.entry)
            .raw("files", files.json())
            .text("text", note.text)
            .members(note.details_json)
            .line());
}

void Account::classes(int input, const std::string& root, const ClassInventory& inventory) {
  if (!report_) return;
  JsonArray classes;
  long objects = 0;
  for (const auto& [name, count] : inventory.objects) {
    classes.raw(JsonObject().text("name", name).number("count", count).json());
    objects += count;
  }
  write(json_record("classes")
            .number("input", input)
            .text("root", root)
            .number("documents", inventory.documents)
            .number("unread", inventory.unread)
            .number("objects", objects)
            .raw("classes", classes.json())
            .line());
}

void Account::dry_run_summary(long problems,
                              const std::vector<std::pair<std::string, long>>& notes,
                              const std::optional<StepFailure>& stop,
                              const std::vector<std::string>* failing) {
  before_stderr();
  JsonObject counts;
  for (const auto& [kind, count] : notes) counts.number(kind, count);
  JsonObject record = json_record("summary");
  record.number("names", names())
      .number("merged", merged_)
      .number("copied", copied_)
      .number("problems", problems)
      .raw("notes", counts.json());
  if (renamed_) record.number("renamed", *renamed_).number("rewritten", *rewritten_);
  if (stop) {
    JsonObject where;
    where.number("line", stop->line);
    if (stop->entry)
      where.text("entry", *stop->entry);
    else
      where.null("entry");
    record.raw("stop", where.json());
  } else {
    record.null("stop");
  }
  if (failing) failed_fields(record, *failing);
  write(record.seconds("seconds", clock_() - started_).line());
  if (report_) report_->flush();
}

std::optional<std::string> Account::report_failure() const {
  if (!report_ || report_->failure().empty()) return std::nullopt;
  return report_->failure();
}

}  // namespace corvane::command::observe

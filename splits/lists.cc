#include "splits/lists.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace corvane::splits {
namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";
const char* const kStandardSplits[] = {"train", "val", "trainval", "test"};

std::string_view stripped(std::string_view text) {
  size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

// Every non-blank line of the text, stripped, through `id_of`.  Lines end
// as a loader reading the list as text ends them: at LF, CRLF or a lone CR.
template <class IdOf>
std::vector<std::string> ids(std::string_view text, IdOf id_of) {
  std::vector<std::string> found;
  while (!text.empty()) {
    size_t end = text.find_first_of("\r\n");
    std::string_view line = stripped(text.substr(0, end));
    if (!line.empty()) found.emplace_back(id_of(line));
    if (end == std::string_view::npos) break;
    text = text.substr(text.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1);
  }
  return found;
}

// Appends the ids that `seen` lacks, in order, and adds them to it.
void append_new(std::vector<std::string>& to, std::unordered_set<std::string>& seen,
                const std::vector<std::string>& from) {
  for (const std::string& id : from)
    if (seen.insert(id).second) to.push_back(id);
}

bool can_name_a_file(const std::string& class_name) {
  return !class_name.empty() && class_name.find('/') == std::string::npos &&
         class_name.find('\0') == std::string::npos;
}

}  // namespace

std::vector<std::string> split_list_ids(std::string_view text) {
  return ids(text, [](std::string_view line) { return std::string(line); });
}

std::vector<std::string> per_class_list_ids(std::string_view text) {
  return ids(text, [](std::string_view line) {
    return std::string(line.substr(0, line.find_first_of(kWhiteSpace)));
  });
}

std::optional<ListName> list_name(const std::string& file_name, const std::set<std::string>& stems) {
  constexpr std::string_view kSuffix = ".txt";
  if (file_name.size() <= kSuffix.size() || !file_name.ends_with(kSuffix)) return std::nullopt;
  std::string stem = file_name.substr(0, file_name.size() - kSuffix.size());
  for (size_t underscore = stem.find('_'); underscore != std::string::npos;
       underscore = stem.find('_', underscore + 1)) {
    std::string split = stem.substr(underscore + 1);
    bool standard = false;
    for (const char* s : kStandardSplits) standard = standard || split == s;
    if (underscore > 0 && !split.empty() && (standard || stems.count(split)))
      return ListName{ListName::Kind::kPerClass, split, stem.substr(0, underscore)};
  }
  return ListName{ListName::Kind::kSplit, stem, ""};
}

SideLists read_side(const std::vector<ListFile>& files) {
  std::set<std::string> stems, own_lists;
  for (const ListFile& file : files)
    if (file.name.ends_with(".txt")) stems.insert(file.name.substr(0, file.name.size() - 4));

  SideLists side;
  // Per-class lists by file name, a stable order for the ids they lend.
  std::map<std::string, std::pair<std::string, const ListFile*>> per_class;
  for (const ListFile& file : files) {
    std::optional<ListName> name = list_name(file.name, stems);
    if (!name) continue;
    if (name->kind == ListName::Kind::kPerClass) {
      per_class[file.name] = {name->split, &file};
      side.per_class_splits.insert(name->split);
      continue;
    }
    own_lists.insert(name->split);
    std::unordered_set<std::string> seen;
    append_new(side.splits[name->split], seen, split_list_ids(file.text));
  }
  std::map<std::string, std::unordered_set<std::string>> lent;
  for (const auto& [file_name, list] : per_class) {
    const auto& [split, file] = list;
    if (!own_lists.count(split)) append_new(side.splits[split], lent[split], per_class_list_ids(file->text));
  }
  return side;
}

bool list_line_holds(const std::string& id) {
  return id.find_first_of(kWhiteSpace) == std::string::npos;
}

MergedLists merge_lists(const SideLists& first, const SideLists& second,
                        const std::vector<std::string>& written) {
  MergedLists merged;
  std::unordered_set<std::string> annotated(written.begin(), written.end());
  if (first.splits.empty() && second.splits.empty()) {
    std::vector<std::string>& into = merged.splits["trainval"];
    std::unordered_set<std::string> seen;
    for (const std::string& id : written) {
      if (!list_line_holds(id))
        merged.left_out.push_back({0, "trainval", id, true});
      else if (seen.insert(id).second)
        into.push_back(id);
    }
    return merged;
  }
  // An id as a loader finds its annotation: itself, or its stem when only
  // that is one.
  auto annotation_of = [&annotated](const std::string& id) -> std::optional<std::string> {
    if (annotated.count(id)) return id;
    for (std::string_view extension : {".jpg", ".xml"})
      if (id.size() > extension.size() && id.ends_with(extension)) {
        std::string stem = id.substr(0, id.size() - extension.size());
        if (annotated.count(stem)) return stem;
      }
    return std::nullopt;
  };
  std::map<std::string, std::unordered_set<std::string>> seen, listed;
  int side_number = 1;
  for (const SideLists* side : {&first, &second}) {
    for (const auto& [split, ids] : side->splits) {
      std::vector<std::string>& into = merged.splits[split];
      ByStem by_stem{side_number, split, 0, "", ""};
      for (const std::string& id : ids) {
        listed[split].insert(id);
        std::optional<std::string> annotation = annotation_of(id);
        if (!annotation) {
          merged.left_out.push_back({side_number, split, id});
          continue;
        }
        if (!list_line_holds(*annotation)) {
          merged.left_out.push_back({side_number, split, id, true});
          continue;
        }
        if (*annotation != id && by_stem.count++ == 0) {
          by_stem.first_id = id;
          by_stem.first_stem = *annotation;
        }
        if (seen[split].insert(*annotation).second) into.push_back(*annotation);
      }
      if (by_stem.count) merged.by_stem.push_back(by_stem);
    }
    merged.per_class_splits.insert(side->per_class_splits.begin(), side->per_class_splits.end());
    ++side_number;
  }
  for (auto split = merged.splits.begin(); split != merged.splits.end();) {
    long had = static_cast<long>(listed[split->first].size());
    if (!split->second.empty() || had == 0) {
      ++split;
      continue;
    }
    merged.not_written.push_back({split->first, had});
    merged.per_class_splits.erase(split->first);
    split = merged.splits.erase(split);
  }
  return merged;
}

std::vector<std::string> written_ids(const std::vector<std::string>& entry_names) {
  std::vector<std::string> found;
  std::unordered_set<std::string> seen;
  for (const std::string& name : entry_names) {
    if (name.size() <= 4 || !name.ends_with(".xml")) continue;
    std::string id = name.substr(0, name.size() - 4);
    if (seen.insert(id).second) found.push_back(id);
  }
  return found;
}

ObjectClass object_class(std::string_view name_text, std::string_view difficult_text) {
  return {std::string(stripped(name_text)), stripped(difficult_text) == "1"};
}

std::optional<std::map<std::string, std::string>> output_lists(
    const MergedLists& merged, const std::map<std::string, std::vector<ObjectClass>>& objects,
    ListClash* clash) {
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> claimed;  // file name -> which list
  // The text of the file `name`, claimed for the list `which`; nothing
  // when another list has claimed it.
  auto claim = [&](const std::string& name, std::string which) -> std::string* {
    auto [earlier, fresh] = claimed.emplace(name, which);
    if (fresh) return &files[name];
    *clash = {name, earlier->second, std::move(which)};
    return nullptr;
  };
  for (const auto& [split, ids] : merged.splits) {
    std::string* text = claim(split + ".txt", "the list of split '" + split + "'");
    if (!text) return std::nullopt;
    for (const std::string& id : ids) *text += id + "\n";
  }
  if (merged.per_class_splits.empty()) return files;
  std::set<std::string> classes;
  for (const auto& [id, found] : objects)
    for (const ObjectClass& object : found)
      if (can_name_a_file(object.name)) classes.insert(object.name);
  // Each class's place, so that one look at an id's objects flags it for
  // every class at once.
  std::unordered_map<std::string_view, size_t> place;
  for (const std::string& class_name : classes) place.emplace(class_name, place.size());
  std::vector<int> flags(classes.size());
  for (const std::string& split : merged.per_class_splits) {
    auto ids = merged.splits.find(split);
    if (ids == merged.splits.end()) continue;
    std::vector<std::string*> texts;
    for (const std::string& class_name : classes) {
      std::string* text = claim(class_name + "_" + split + ".txt",
                                "the list of class '" + class_name + "' of split '" + split + "'");
      if (!text) return std::nullopt;
      texts.push_back(text);
    }
    for (const std::string& id : ids->second) {
      std::fill(flags.begin(), flags.end(), -1);
      if (auto found = objects.find(id); found != objects.end())
        for (const ObjectClass& object : found->second)
          if (auto at = place.find(object.name); at != place.end())
            flags[at->second] = object.difficult ? std::max(flags[at->second], 0) : 1;
      for (size_t c = 0; c < texts.size(); ++c) {
        std::string& text = *texts[c];
        text.append(id);
        text.append(flags[c] == 1 ? " 1\n" : flags[c] == 0 ? " 0\n" : " -1\n");
      }
    }
  }
  return files;
}

std::vector<Leak> split_leaks(const SideLists& first, const SideLists& second,
                              const MergedLists& merged) {
  using Index = std::unordered_set<std::string>;
  auto index = [](const std::map<std::string, std::vector<std::string>>& splits,
                  const std::string& split) {
    auto found = splits.find(split);
    return found == splits.end() ? Index() : Index(found->second.begin(), found->second.end());
  };
  const char* const kSplits[] = {"train", "trainval", "val", "test"};
  const char* const kSides[] = {"the first input", "the second input"};
  std::map<std::string, Index> in_merged, in_side[2];
  for (const char* split : kSplits) {
    in_merged[split] = index(merged.splits, split);
    in_side[0][split] = index(first.splits, split);
    in_side[1][split] = index(second.splits, split);
  }
  // Which training list meets which evaluation lists: trainval holds val by
  // its very meaning.
  const std::pair<const char*, std::vector<const char*>> kMeetings[] = {
      {"train", {"val", "test"}}, {"trainval", {"test"}}};
  std::vector<Leak> leaks;
  Index reported;
  for (const auto& [training, evaluations] : kMeetings) {
    auto train = merged.splits.find(training);
    if (train == merged.splits.end()) continue;
    for (const std::string& id : train->second) {
      bool evaluated = false;
      for (const char* evaluation : evaluations) evaluated = evaluated || in_merged[evaluation].count(id);
      if (!evaluated || !reported.insert(id).second) continue;
      Leak leak{id, {}};
      for (const char* split : kSplits)
        for (int s = 0; s < 2; ++s)
          if (in_side[s][split].count(id)) leak.places.push_back(std::string(split) + " of " + kSides[s]);
      leaks.push_back(std::move(leak));
    }
  }
  return leaks;
}

}  // namespace corvane::splits

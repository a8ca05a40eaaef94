#include "splits/lists.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

namespace corvane::splits {
namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";
const char* const kStandardSplits[] = {"train", "val", "trainval", "test"};

std::string_view stripped(std::string_view text) {
  size_t first = text.find_first_not_of(kWhiteSpace);
  // An all-blank text must leave here: substr with npos as its start throws std::out_of_range.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

// Every non-blank line of the text, stripped, through `id_of`, as views
// into the text.  Lines end as a loader reading the list as text ends
// them: at LF, CRLF or a lone CR.
template <class IdOf>
std::vector<std::string_view> ids_in(std::string_view text, IdOf id_of) {
  std::vector<std::string_view> found;
  while (!text.empty()) {
    size_t end = text.find_first_of("\r\n");
    std::string_view line = stripped(text.substr(0, end));
    if (!line.empty()) found.push_back(id_of(line));
    if (end == std::string_view::npos) break;
    text = text.substr(text.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1);
  }
  return found;
}

std::string_view whole_line(std::string_view line) { return line; }
std::string_view first_field(std::string_view line) {
  return line.substr(0, line.find_first_of(kWhiteSpace));
}

std::vector<std::string> as_strings(const std::vector<std::string_view>& views) {
  return std::vector<std::string>(views.begin(), views.end());
}

// Ids kept as views into storage that outlives the set: the list texts,
// the written ids.
using IdSet = std::unordered_set<std::string_view>;

// Appends the ids that `seen` lacks, in order, and adds them to it.
void append_new(std::vector<std::string>& to, IdSet& seen,
                const std::vector<std::string_view>& from) {
  if (to.empty()) {  // a first list, which the others mostly repeat
    seen.reserve(from.size());
    to.reserve(from.size());
  }
  for (std::string_view id : from)
    if (seen.insert(id).second) to.emplace_back(id);
}

bool can_name_a_file(std::string_view class_name) {
  return !class_name.empty() && class_name.find('/') == std::string::npos &&
         class_name.find('\0') == std::string::npos;
}

}  // namespace

std::vector<std::string> split_list_ids(std::string_view text) {
  return as_strings(ids_in(text, whole_line));
}

std::vector<std::string> per_class_list_ids(std::string_view text) {
  return as_strings(ids_in(text, first_field));
}

std::optional<ListName> list_name(const std::string& file_name, const std::set<std::string>& stems) {
  constexpr std::string_view kSuffix = ".txt";
  if (file_name.size() <= kSuffix.size() || !file_name.ends_with(kSuffix)) return std::nullopt;
  std::string stem = file_name.substr(0, file_name.size() - kSuffix.size());
  // For `white_fish_train` the first try is `fish_train`, which is no standard split; unless it is
  // in `stems`, the second underscore then gives `train`.
  for (size_t underscore = stem.find('_'); underscore != std::string::npos;
       underscore = stem.find('_', underscore + 1)) {
    std::string split = stem.substr(underscore + 1);
    bool standard = false;
    for (const char* s : kStandardSplits) standard = standard || split == s;
    // `_train` has no class before the underscore and stays a split list. The test for an empty
    // split matters because a file named just `.txt` puts an empty stem into `stems`, which
    // `person_` would otherwise match.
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
    IdSet seen;
    append_new(side.splits[name->split], seen, ids_in(file.text, whole_line));
  }
  std::map<std::string, IdSet> lent;
  for (const auto& [file_name, list] : per_class) {
    const auto& [split, file] = list;
    if (!own_lists.count(split))
      append_new(side.splits[split], lent[split], ids_in(file->text, first_field));
  }
  return side;
}

bool list_line_holds(const std::string& id) {
  return id.find_first_of(kWhiteSpace) == std::string::npos;
}

MergedLists merge_lists(const SideLists& first, const SideLists& second,
                        const std::vector<std::string>& written) {
  MergedLists merged;
  if (first.splits.empty() && second.splits.empty()) {
    std::vector<std::string>& into = merged.splits["trainval"];
    IdSet seen;
    seen.reserve(written.size());
    into.reserve(written.size());
    for (const std::string& id : written) {
      if (!list_line_holds(id))
        merged.left_out.push_back({0, "trainval", id, true});
      else if (seen.insert(id).second)
        into.push_back(id);
    }
    return merged;
  }
  // Each written id by its place in `written` (the first, if twice), so
  // that a split's ids taken are marked in a flat vector.
  std::unordered_map<std::string_view, size_t> annotated;
  annotated.reserve(written.size());
  for (size_t i = 0; i < written.size(); ++i) annotated.emplace(written[i], i);
  constexpr size_t kNone = size_t(-1);
  // An id as a loader finds its annotation: itself, or its stem when only
  // that is one.
  auto annotation_of = [&annotated](std::string_view id) -> size_t {
    if (auto found = annotated.find(id); found != annotated.end()) return found->second;
    for (std::string_view extension : {".jpg", ".xml"})
      if (id.size() > extension.size() && id.ends_with(extension))
        if (auto found = annotated.find(id.substr(0, id.size() - extension.size()));
            found != annotated.end())
          return found->second;
    return kNone;
  };
  // Of each split, which written ids it took already, from either side.
  std::map<std::string, std::vector<bool>> taken;
  int side_number = 1;
  for (const SideLists* side : {&first, &second}) {
    for (const auto& [split, ids] : side->splits) {
      std::vector<std::string>& into = merged.splits[split];
      std::vector<bool>& taken_here = taken[split];
      taken_here.resize(written.size());
      into.reserve(into.size() + ids.size());
      ByStem by_stem{side_number, split, 0, "", ""};
      for (const std::string& id : ids) {
        size_t annotation = annotation_of(id);
        if (annotation == kNone) {
          merged.left_out.push_back({side_number, split, id});
          continue;
        }
        const std::string& stem = written[annotation];
        if (!list_line_holds(stem)) {
          merged.left_out.push_back({side_number, split, id, true});
          continue;
        }
        if (stem != id && by_stem.count++ == 0) {
          by_stem.first_id = id;
          by_stem.first_stem = stem;
        }
        if (!taken_here[annotation]) {
          taken_here[annotation] = true;
          into.push_back(stem);
        }
      }
      if (by_stem.count) merged.by_stem.push_back(by_stem);
    }
    merged.per_class_splits.insert(side->per_class_splits.begin(), side->per_class_splits.end());
    ++side_number;
  }
  // The ids the inputs list for a split, each once: asked only of a split
  // that took none.
  auto listed = [&](const std::string& split) {
    IdSet ids;
    for (const SideLists* side : {&first, &second})
      if (auto found = side->splits.find(split); found != side->splits.end())
        ids.insert(found->second.begin(), found->second.end());
    return static_cast<long>(ids.size());
  };
  for (auto split = merged.splits.begin(); split != merged.splits.end();) {
    long had = split->second.empty() ? listed(split->first) : 0;
    if (had == 0) {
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
  found.reserve(entry_names.size());
  IdSet seen;  // views into entry_names
  seen.reserve(entry_names.size());
  for (const std::string& name : entry_names) {
    if (name.size() <= 4 || !name.ends_with(".xml")) continue;
    std::string_view id = std::string_view(name).substr(0, name.size() - 4);
    if (seen.insert(id).second) found.emplace_back(id);
  }
  return found;
}

ObjectClass object_class(std::string_view name_text, std::string_view difficult_text) {
  return {std::string(stripped(name_text)), stripped(difficult_text) == "1"};
}

ObjectsById::ObjectsById(
    std::initializer_list<std::pair<std::string, std::vector<ObjectClass>>> given) {
  for (const auto& [id, objects] : given) set(id, objects);
}

void ObjectsById::set(std::string id, std::vector<ObjectClass> objects) {
  entries_.push_back({std::move(id), objects_.size(), objects.size()});
  std::move(objects.begin(), objects.end(), std::back_inserter(objects_));
}

std::optional<std::map<std::string, std::string>> output_lists(
    const MergedLists& merged, const ObjectsById& objects, ListClash* clash) {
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
    size_t size = 0;
    for (const std::string& id : ids) size += id.size() + 1;
    text->reserve(size);
    for (const std::string& id : ids) {
      text->append(id);
      text->push_back('\n');
    }
  }
  if (merged.per_class_splits.empty()) return files;
  // Each id's standing entry, the later of an id given twice.  Views into
  // `objects`, as below.
  std::unordered_map<std::string_view, const ObjectsById::Entry*> entry_of;
  entry_of.reserve(objects.entries().size());
  for (const ObjectsById::Entry& entry : objects.entries())
    entry_of.insert_or_assign(entry.id, &entry);
  // Every class the objects name, each once, in the order of their names,
  // and the class of each object (of its place in objects()) as the order
  // in which the names were first met: one look at a name for each object
  // here, none in the lists' loop below.
  std::unordered_map<std::string_view, uint32_t> met_at;
  std::vector<std::string_view> met;
  std::vector<uint32_t> met_class_of(objects.object_count());
  bool some_given_twice = entry_of.size() < objects.entries().size();
  for (const ObjectsById::Entry& entry : objects.entries()) {
    if (some_given_twice && entry_of[entry.id] != &entry) continue;
    std::span<const ObjectClass> found = objects.objects(entry);
    for (size_t k = 0; k < found.size(); ++k) {
      auto [at, fresh] = met_at.try_emplace(found[k].name, static_cast<uint32_t>(met.size()));
      if (fresh) met.push_back(found[k].name);
      met_class_of[entry.first + k] = at->second;
    }
  }
  std::vector<uint32_t> by_name(met.size());
  std::iota(by_name.begin(), by_name.end(), 0);
  std::sort(by_name.begin(), by_name.end(),
            [&met](uint32_t a, uint32_t b) { return met[a] < met[b]; });
  // Each met class's place among the lists' classes, or kNoList for a
  // name no file can have.
  constexpr size_t kNoList = size_t(-1);
  std::vector<std::string_view> classes;
  std::vector<size_t> place(met.size(), kNoList);
  for (uint32_t m : by_name)
    if (can_name_a_file(met[m])) {
      place[m] = classes.size();
      classes.push_back(met[m]);
    }
  std::vector<int> flags(classes.size());
  for (const std::string& split : merged.per_class_splits) {
    auto ids = merged.splits.find(split);
    if (ids == merged.splits.end()) continue;
    // Each line is the id and at most four bytes more (" -1\n").
    size_t size = 0;
    for (const std::string& id : ids->second) size += id.size() + 4;
    std::vector<std::string*> texts;
    for (std::string_view class_name : classes) {
      std::string name(class_name);
      std::string* text = claim(name + "_" + split + ".txt",
                                "the list of class '" + name + "' of split '" + split + "'");
      if (!text) return std::nullopt;
      text->reserve(size);
      texts.push_back(text);
    }
    for (const std::string& id : ids->second) {
      std::fill(flags.begin(), flags.end(), -1);
      if (auto found = entry_of.find(id); found != entry_of.end()) {
        const ObjectsById::Entry& entry = *found->second;
        std::span<const ObjectClass> of_id = objects.objects(entry);
        for (size_t k = 0; k < of_id.size(); ++k)
          if (size_t c = place[met_class_of[entry.first + k]]; c != kNoList)
            flags[c] = of_id[k].difficult ? std::max(flags[c], 0) : 1;
      }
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
  // Spans both training lists, so an id in `train`, `trainval` and `test` is reported once, with
  // every input list that holds it in `places`.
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

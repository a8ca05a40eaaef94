#include "command/renames.h"

#include <map>

namespace corvane::command {

std::vector<observe::JoinedClasses> joined_classes(const Renaming& renaming) {
  // In the order of each NEW's first rename.
  std::vector<observe::JoinedClasses> joined;
  std::map<std::string, size_t> index;
  const std::vector<ClassRename>& renames = renaming.renames();
  for (size_t i = 0; i < renames.size(); ++i) {
    if (!renaming.objects(i) || renames[i].from == renames[i].to) continue;
    auto [at, added] = index.emplace(renames[i].to, joined.size());
    if (added) joined.push_back({renames[i].to, {}, renaming.found_as_class(renames[i].to)});
    joined[at->second].from.push_back(renames[i].from);
  }
  std::vector<observe::JoinedClasses> made_one;
  for (observe::JoinedClasses& j : joined)
    if (j.from.size() > 1 || j.found_as_class) made_one.push_back(std::move(j));
  return made_one;
}

void tell_renames(const Renaming& renaming, observe::Account& account, bool foreseen) {
  std::vector<observe::RenameTotal> totals;
  const std::vector<ClassRename>& renames = renaming.renames();
  for (size_t i = 0; i < renames.size(); ++i)
    totals.push_back({renames[i].from, renames[i].to, renaming.objects(i)});
  account.renamed(totals, joined_classes(renaming), renaming.rewritten(), foreseen);
}

}  // namespace corvane::command

// The account told what the module body does, from the values the body
// binds: the listings' sizes, and each handled name with the files its
// steps bound.
#pragma once

#include <optional>
#include <string>

#include "observe/account.h"
#include "merge/observer.h"

namespace corvane::command::observe {

class AccountWatch : public BodyObserver {
 public:
  explicit AccountWatch(Account& account) : account_(account) {}

  void listed(const Module& m) override;
  void printing(const Module& m, Handling how) override;
  void handled(const Module& m, Handling how) override;
  void list_written(const Module& m) override;
  void dropped(const Module& m, const std::vector<DroppedObject>& objects) override;
  void rewritten(const Module& m) override;

 private:
  Account& account_;
  // What the merge of the entry named `dropped_entry_` dropped, until
  // that entry is handled.
  std::string dropped_entry_;
  std::vector<DroppedRecord> dropped_;
  // The entry whose copied annotation was written renamed, until handled.
  std::optional<std::string> rewritten_entry_;
};

// The bytes of a str value / of the str bound to <name>, or nothing
// (unbound, or no str), with no exception left pending.
std::optional<std::string> bytes_of(const Ref& value);
std::optional<std::string> bound_bytes(const Module& m, const Ref& name);

}  // namespace corvane::command::observe

// -k, --keep-going for the run: each failure of one name is reported on
// stderr as a dry run reports a problem, told to the account, and the run
// goes on with the next name (merge/keep_going.h); any other failure goes
// on up as without the option.
#pragma once

#include "merge/body.h"
#include "merge/keep_going.h"
#include "observe/account.h"

namespace corvane::command {

class KeepGoing final : public GoingOn {
 public:
  explicit KeepGoing(observe::Account& account) : account_(account) {}

  // "corvane: line 41: entry 'x.xml': parsing 'a/Annotations/x.xml':
  // ParseError: ..." for a name's failure, which is cleared; for any other
  // the pending exception stays and HostError is thrown.
  void step_failed(const Module& m) override;
  bool performs(const Module& m) override { return skipping_.performs(m); }

  long failed() const { return skipping_.failed(); }

 private:
  observe::Account& account_;
  NameSkipping skipping_;
};

}  // namespace corvane::command

// What --rename-class did, told to the account: each rename's objects,
// the renames that renamed nothing and the classes they made one.
#pragma once

#include "merge/rename.h"
#include "observe/account.h"

namespace corvane::command {

// Classes made one: for each NEW, the OLDs that renamed an object into it,
// when two or more did, or one did and NEW was a class as found.
std::vector<observe::JoinedClasses> joined_classes(const Renaming& renaming);

// The totals of `renaming` told to the account (observe::Account::renamed),
// after the last name.
void tell_renames(const Renaming& renaming, observe::Account& account, bool foreseen);

}  // namespace corvane::command

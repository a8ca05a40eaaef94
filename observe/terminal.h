// Whether the progress line and the summary are shown, and where; the
// account of one run as the command line asks for it.
#pragma once

#include "observe/account.h"
#include "command/options.h"

namespace corvane::command::observe {

// On a terminal's stderr (-q: never; --progress: wherever stderr goes),
// drawn straight onto file descriptor 2 so that it never waits in a
// buffer behind other text.
Account::Settings terminal_settings(CommandLine::Progress progress);

// The account of the run or dry run `line` asks for, its report file
// opened; nothing when the report file is refused or cannot be opened, and
// `refusal` says why: "report file 'r' is inside input directory
// 'a/Annotations'", "cannot write report file 'r': No such file or
// directory".  Nothing is written then.
std::unique_ptr<Account> open_account(const CommandLine& line, std::string* refusal);

// Seconds of the monotonic clock.
double monotonic_seconds();

}  // namespace corvane::command::observe

// Whether the progress line and the summary are shown, and where.
#pragma once

#include "command/observe/account.h"
#include "command/options.h"

namespace corvane::command::observe {

// On a terminal's stderr (-q: never; --progress: wherever stderr goes),
// drawn straight onto file descriptor 2 so that it never waits in a
// buffer behind other text.
Account::Settings terminal_settings(CommandLine::Progress progress, bool dry_run);

// Seconds of the monotonic clock.
double monotonic_seconds();

}  // namespace corvane::command::observe

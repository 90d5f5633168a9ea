#pragma once
// The values of --from and --to: a time on the aligned time line in microseconds, or with the
// unit us, ms or s; and the line that names a window in the headers of the reports.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TimeWindow.h"

// An optional sign, digits with an optional fraction, an optional unit (us, ms, s); nothing else.
// Fractions of a microsecond are dropped. Empty for anything else or beyond the 64-bit range.
std::optional<int64_t> parseTimeValue(std::string_view text);

// "Time window: <from> us to <to> us", "start" and "end" for open ends.
std::string windowLine(const TTimeWindow& window);

// Dates for the temporal tests, written as year, month and day.
#pragma once

#include <cstdint>

#include "text/temporal/dates.hpp"

namespace kelvarin::text::temporal {

inline Date ymd(int64_t y, int64_t m, int64_t d) {
  return Date::from_ymd(y, m, d).value();
}

// The reference day of the relative-date tests.
inline const Date kWednesday = ymd(2024, 3, 6);

}  // namespace kelvarin::text::temporal

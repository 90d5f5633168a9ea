/*
 * Reads a time option into whole microseconds, and words a window for the report headers. The text
 * is taken left to right as sign, digits, fraction and unit, and the first part that does not fit
 * ends the call with an empty result. The amount is kept unsigned and checked for overflow until
 * the sign is applied at the very end.
 */
#include "TimeOption.h"

#include <limits>

std::optional<int64_t> parseTimeValue(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint64_t whole = 0;
    size_t digits = 0;
    // Both loops count into `digits`, so "5." and ".5" are taken while "." or a bare "ms" is
    // refused.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits)
        if (__builtin_mul_overflow(whole, 10u, &whole) || __builtin_add_overflow(whole, text[i] - '0', &whole))
            return std::nullopt;
    uint64_t fraction = 0, scale = 1;  // the first six decimals: fraction / scale
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits)
            if (scale < 1000000) {
                fraction = fraction * 10 + static_cast<uint64_t>(text[i] - '0');
                scale *= 10;
            }
    }
    if (digits == 0) return std::nullopt;
    const std::string_view unit = text.substr(i);
    uint64_t factor = 0;
    if (unit.empty() || unit == "us")
        factor = 1;
    else if (unit == "ms")
        factor = 1000;
    else if (unit == "s")
        factor = 1000000;
    else
        return std::nullopt;
    uint64_t value = 0;
    // "1.5ms" gives 1 * 1000 + 5 * 1000 / 10 = 1500.
    if (__builtin_mul_overflow(whole, factor, &value) ||
        __builtin_add_overflow(value, fraction * factor / scale, &value))
        return std::nullopt;
    // The limit holds for both signs, so the lowest int64_t is refused and the negation cannot
    // overflow.
    const auto limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (value > limit) return std::nullopt;
    const auto v = static_cast<int64_t>(value);
    return negative ? -v : v;
}

std::string windowLine(const TTimeWindow& window) {
    const TTimeWindow open;
    std::string line = "Time window: ";
    line += window.from == open.from ? "start" : std::to_string(window.from) + " us";
    line += " to ";
    line += window.to == open.to ? "end" : std::to_string(window.to) + " us";
    return line;
}

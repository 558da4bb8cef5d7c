#include "http/date.hpp"

#include <array>

namespace http {
namespace {

constexpr std::int64_t secondsPerDay = 86400;

constexpr std::array<std::string_view, 7> shortWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                           "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> longWeekdays = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Floor division, so that times before 1970 land on the right day.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::int64_t floorMod(std::int64_t a, std::int64_t b) { return a - floorDiv(a, b) * b; }

struct CivilDate {
    std::int64_t year;
    int month;  // 1..12
    int day;    // 1..31
};

// Proleptic Gregorian calendar in 400-year eras whose years start on
// 1 March, which puts the leap day at the end of the year.
CivilDate civilFromDays(std::int64_t days) {
    const std::int64_t z = days + 719468;  // days from 0000-03-01
    const std::int64_t era = floorDiv(z, 146097);
    const std::int64_t dayOfEra = z - era * 146097;
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;  // 0 = March
    const int day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    const int month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = floorDiv(year, 400);
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t shiftedMonth = month > 2 ? month - 3 : month + 9;
    const std::int64_t dayOfYear = (153 * shiftedMonth + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

bool isLeapYear(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(std::int64_t year, int month) {
    static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : lengths[month - 1];
}

void appendPadded(std::string& out, std::int64_t value, int width) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    if (value < 0) out += '-';
    for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
    out += digits;
}

// A strict reader over the fixed layouts: every field has an exact width.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool literal(std::string_view expected) {
        if (text_.substr(pos_, expected.size()) != expected) return false;
        pos_ += expected.size();
        return true;
    }

    std::optional<int> digits(std::size_t width) {
        if (pos_ + width > text_.size()) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const char c = text_[pos_ + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        pos_ += width;
        return value;
    }

    // The asctime day: " 6" or "16"; a space only pads a single digit.
    std::optional<int> spacePaddedDay() {
        if (pos_ < text_.size() && text_[pos_] == ' ') {
            ++pos_;
            return digits(1);
        }
        return digits(2);
    }

    template <std::size_t N>
    std::optional<int> name(const std::array<std::string_view, N>& names) {
        for (std::size_t i = 0; i < N; ++i) {
            if (literal(names[i])) return static_cast<int>(i);
        }
        return std::nullopt;
    }

    bool atEnd() const { return pos_ == text_.size(); }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

struct Fields {
    std::optional<int> year, month, day, hour, minute, second;
};

// The weekday is read only to check it is a real name; it need not fit the date.
std::optional<Fields> readImfFixdate(std::string_view text) {
    Cursor c(text);
    Fields f;
    if (!c.name(shortWeekdays) || !c.literal(", ")) return std::nullopt;
    f.day = c.digits(2);
    if (!f.day || !c.literal(" ")) return std::nullopt;
    f.month = c.name(months);
    if (!f.month || !c.literal(" ")) return std::nullopt;
    f.year = c.digits(4);
    if (!f.year || !c.literal(" ")) return std::nullopt;
    f.hour = c.digits(2);
    if (!f.hour || !c.literal(":")) return std::nullopt;
    f.minute = c.digits(2);
    if (!f.minute || !c.literal(":")) return std::nullopt;
    f.second = c.digits(2);
    if (!f.second || !c.literal(" GMT") || !c.atEnd()) return std::nullopt;
    return f;
}

std::optional<Fields> readRfc850(std::string_view text) {
    Cursor c(text);
    Fields f;
    if (!c.name(longWeekdays) || !c.literal(", ")) return std::nullopt;
    f.day = c.digits(2);
    if (!f.day || !c.literal("-")) return std::nullopt;
    f.month = c.name(months);
    if (!f.month || !c.literal("-")) return std::nullopt;
    f.year = c.digits(2);
    if (!f.year || !c.literal(" ")) return std::nullopt;
    f.hour = c.digits(2);
    if (!f.hour || !c.literal(":")) return std::nullopt;
    f.minute = c.digits(2);
    if (!f.minute || !c.literal(":")) return std::nullopt;
    f.second = c.digits(2);
    if (!f.second || !c.literal(" GMT") || !c.atEnd()) return std::nullopt;
    // Two-digit years: 69..99 are the 1900s, 00..68 the 2000s.
    *f.year += *f.year >= 69 ? 1900 : 2000;
    return f;
}

std::optional<Fields> readAsctime(std::string_view text) {
    Cursor c(text);
    Fields f;
    if (!c.name(shortWeekdays) || !c.literal(" ")) return std::nullopt;
    f.month = c.name(months);
    if (!f.month || !c.literal(" ")) return std::nullopt;
    f.day = c.spacePaddedDay();
    if (!f.day || !c.literal(" ")) return std::nullopt;
    f.hour = c.digits(2);
    if (!f.hour || !c.literal(":")) return std::nullopt;
    f.minute = c.digits(2);
    if (!f.minute || !c.literal(":")) return std::nullopt;
    f.second = c.digits(2);
    if (!f.second || !c.literal(" ")) return std::nullopt;
    f.year = c.digits(4);
    if (!f.year || !c.atEnd()) return std::nullopt;
    return f;
}

std::optional<std::int64_t> toUnixSeconds(const Fields& f) {
    const int month = *f.month + 1;
    if (*f.day < 1 || *f.day > daysInMonth(*f.year, month)) return std::nullopt;
    if (*f.hour > 23 || *f.minute > 59 || *f.second > 59) return std::nullopt;
    return daysFromCivil(*f.year, month, *f.day) * secondsPerDay + *f.hour * 3600 +
           *f.minute * 60 + *f.second;
}

}  // namespace

std::string formatHttpDate(std::int64_t unixSeconds) {
    const std::int64_t days = floorDiv(unixSeconds, secondsPerDay);
    const std::int64_t secondOfDay = unixSeconds - days * secondsPerDay;
    const CivilDate date = civilFromDays(days);
    // 1970-01-01 was a Thursday.
    const auto weekday = static_cast<std::size_t>(floorMod(days + 4, 7));

    std::string out;
    out.reserve(29);
    out += shortWeekdays[weekday];
    out += ", ";
    appendPadded(out, date.day, 2);
    out += ' ';
    out += months[static_cast<std::size_t>(date.month - 1)];
    out += ' ';
    appendPadded(out, date.year, 4);
    out += ' ';
    appendPadded(out, secondOfDay / 3600, 2);
    out += ':';
    appendPadded(out, secondOfDay / 60 % 60, 2);
    out += ':';
    appendPadded(out, secondOfDay % 60, 2);
    out += " GMT";
    return out;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
    for (auto read : {readImfFixdate, readRfc850, readAsctime}) {
        if (auto fields = read(text)) return toUnixSeconds(*fields);
    }
    return std::nullopt;
}

}  // namespace http

/*
 * Turns Unix seconds into the HTTP date text and reads three date layouts back. Parsing tries one
 * strict reader per layout; each walks the text with a Cursor and fills Fields, and range checks
 * wait until toUnixSeconds. Formatting goes the other way through civil dates, behind a one-entry
 * cache per thread.
 */
#include "http/date.hpp"

#include <array>

#include "text/ascii.hpp"
#include "text/civil_date.hpp"

namespace http {
namespace {

constexpr std::array<std::string_view, 7> shortWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                           "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> longWeekdays = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

using text::appendPadded;
using text::CivilDate;
using text::civilFromDays;
using text::daysFromCivil;
using text::floorMod;
using text::secondsPerDay;

// 2024 and 2000 are leap years, 1900 is not.
bool isLeapYear(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month counts from 1 and must be within 1 to 12, since it indexes the table unchecked.
int daysInMonth(std::int64_t year, int month) {
    static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : lengths[month - 1];
}

// A strict reader over the fixed layouts: every field has an exact width.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool literal(std::string_view expected) {
        // pos_ moves only over text already checked, so it never passes the end and substr cannot
        // throw. A mismatch leaves it in place, which lets name try one entry after another.
        if (text_.substr(pos_, expected.size()) != expected) return false;
        pos_ += expected.size();
        return true;
    }

    std::optional<int> digits(std::size_t width) {
        // Too little text fails here, before any indexing. Signs and spaces fail below as
        // non-digits.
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
        // " 6" skips the space and reads one digit; "16" reads two; "6 " fails, as its space is no
        // digit.
        if (pos_ < text_.size() && text_[pos_] == ' ') {
            ++pos_;
            return digits(1);
        }
        return digits(2);
    }

    // Gives the zero-based index of the first entry that matches, case included, so "Mar" in
    // months is 2.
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

// A reader that succeeds has set all six. The month is an index from 0, the others are the numbers
// as written.
struct Fields {
    std::optional<int> year, month, day, hour, minute, second;
};

// "HH:MM:SS", the same in all three forms.
bool readClock(Cursor& c, Fields& f) {
    f.hour = c.digits(2);
    if (!f.hour || !c.literal(":")) return false;
    f.minute = c.digits(2);
    if (!f.minute || !c.literal(":")) return false;
    f.second = c.digits(2);
    // Only the digits are checked: "25:61:61" passes here and is refused in toUnixSeconds.
    return f.second.has_value();
}

// The weekday is read only to check it is a real name; it need not fit the date.
std::optional<Fields> readImfFixdate(std::string_view text) {
    Cursor c(text);
    Fields f;
    // For "Tuesday, ..." the short name "Tue" matches but the comma does not, which leaves the
    // text to the next layout.
    if (!c.name(shortWeekdays) || !c.literal(", ")) return std::nullopt;
    f.day = c.digits(2);
    if (!f.day || !c.literal(" ")) return std::nullopt;
    f.month = c.name(months);
    if (!f.month || !c.literal(" ")) return std::nullopt;
    f.year = c.digits(4);
    if (!f.year || !c.literal(" ")) return std::nullopt;
    if (!readClock(c, f) || !c.literal(" GMT") || !c.atEnd()) return std::nullopt;
    return f;
}

// Reads the form "Tuesday, 05-Mar-24 07:08:09 GMT".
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
    if (!readClock(c, f) || !c.literal(" GMT") || !c.atEnd()) return std::nullopt;
    // Two-digit years: 69..99 are the 1900s, 00..68 the 2000s.
    *f.year += *f.year >= 69 ? 1900 : 2000;
    return f;
}

// Reads the form "Tue Mar  5 07:08:09 2024". It names no zone, and its time is taken as GMT like
// the others.
std::optional<Fields> readAsctime(std::string_view text) {
    Cursor c(text);
    Fields f;
    if (!c.name(shortWeekdays) || !c.literal(" ")) return std::nullopt;
    f.month = c.name(months);
    if (!f.month || !c.literal(" ")) return std::nullopt;
    f.day = c.spacePaddedDay();
    if (!f.day || !c.literal(" ")) return std::nullopt;
    if (!readClock(c, f) || !c.literal(" ")) return std::nullopt;
    f.year = c.digits(4);
    if (!f.year || !c.atEnd()) return std::nullopt;
    return f;
}

// Needs every field set, as they are dereferenced unchecked. 1970-01-02 01:02:03 is one day plus
// 3723 seconds, 90123.
std::optional<std::int64_t> toUnixSeconds(const Fields& f) {
    const int month = *f.month + 1;
    // 29 February passes for 2024 but not for 2023.
    if (*f.day < 1 || *f.day > daysInMonth(*f.year, month)) return std::nullopt;
    // A leap second written as 60 is refused too.
    if (*f.hour > 23 || *f.minute > 59 || *f.second > 59) return std::nullopt;
    return daysFromCivil(*f.year, month, *f.day) * secondsPerDay + *f.hour * 3600 +
           *f.minute * 60 + *f.second;
}

std::string formatDate(std::int64_t unixSeconds) {
    const auto [days, secondOfDay] = text::splitUnixSeconds(unixSeconds);
    const CivilDate date = civilFromDays(days);
    // 1970-01-01 was a Thursday.
    const auto weekday = static_cast<std::size_t>(floorMod(days + 4, 7));

    std::string out;
    // The exact length of this layout with a four-digit year.
    out.reserve(29);
    // The index counts from Sunday: day 0 gives 4, "Thu", and day -1 gives 3, "Wed". The floored
    // remainder keeps it in range for days before 1970.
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
    // Second 7384 of the day gives 2 hours, 123 % 60 = 3 minutes and 4 seconds.
    appendPadded(out, secondOfDay / 60 % 60, 2);
    out += ':';
    appendPadded(out, secondOfDay % 60, 2);
    out += " GMT";
    return out;
}

}  // namespace

std::string formatHttpDate(std::int64_t unixSeconds) {
    // Files written together share their time: each thread keeps its last text.
    thread_local bool madeOne = false;
    thread_local std::int64_t madeFor = 0;
    thread_local std::string made;
    // madeOne is needed because madeFor starts at 0, itself a valid time, while made is still
    // empty.
    if (madeOne && unixSeconds == madeFor) return made;
    // Formatted before the key changes, so if this throws, the old text and its time still belong
    // together.
    made = formatDate(unixSeconds);
    madeFor = unixSeconds;
    madeOne = true;
    return made;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
    for (auto read : {readImfFixdate, readRfc850, readAsctime}) {
        // The first layout that fits decides: a date out of range gives nullopt at once, without
        // trying the remaining readers.
        if (auto fields = read(text)) return toUnixSeconds(*fields);
    }
    return std::nullopt;
}

}  // namespace http

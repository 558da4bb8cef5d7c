#pragma once
// A header map with canonical names ("content-type" -> "Content-Type").
// The fields are kept as the lines of a head ("Name: value\r\n" each, in
// order) in one buffer, so that adding one allocates nothing in the usual
// case and a reply head copies them in one piece.
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// "content-type" -> "Content-Type"; names with bytes outside a token stay as given.
std::string canonicalHeaderName(std::string_view name);

class Headers {
public:
    using Field = std::pair<std::string_view, std::string_view>;

    // First value of the name, or empty when absent.
    std::string_view get(std::string_view name) const;
    bool has(std::string_view name) const;
    std::size_t count(std::string_view name) const;
    std::vector<std::string_view> values(std::string_view name) const;
    // Replaces every value of the name by this one, at the end.
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void erase(std::string_view name);
    void clear() {
        lines_.clear();
        entries_.clear();
    }

    // Every field, in order; the views last until the next change.
    std::vector<Field> fields() const;
    template <class Visit>
    void forEach(Visit&& visit) const {
        for (const Entry& e : entries_) visit(nameOf(e), valueOf(e));
    }
    // Every field as "Name: value\r\n", in order.
    std::string_view lines() const { return lines_; }

private:
    struct Entry {
        std::uint32_t at;  // where the name starts in lines_
        std::uint32_t nameSize;
        std::uint32_t valueSize;
    };
    // True for a view of lines_, which a change may move.
    bool pointsInside(std::string_view s) const;
    std::string_view nameOf(const Entry& e) const { return std::string_view(lines_).substr(e.at, e.nameSize); }
    std::string_view valueOf(const Entry& e) const {
        return std::string_view(lines_).substr(e.at + e.nameSize + 2, e.valueSize);
    }

    std::string lines_;
    boost::container::small_vector<Entry, 16> entries_;
};

}  // namespace http

#pragma once
// A header map with canonical names ("content-type" -> "Content-Type").
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// "content-type" -> "Content-Type"; names with bytes outside a token stay as given.
std::string canonicalHeaderName(std::string_view name);

class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    // First value of the name, or empty when absent.
    std::string_view get(std::string_view name) const;
    bool has(std::string_view name) const;
    std::vector<std::string_view> values(std::string_view name) const;
    // Replaces every value of the name by this one.
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void erase(std::string_view name);

    const std::vector<Field>& fields() const { return fields_; }

private:
    std::vector<Field> fields_;  // names stored canonical, in insertion order
};

}  // namespace http

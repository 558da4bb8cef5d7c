#pragma once
// How a record shows its fields to the JSON writer and reader: one binding
// per field, in declaration order, naming its key and where its value lives.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace ipc {

struct FieldBinding {
    std::string_view key;
    std::variant<std::int64_t*, std::string*, bool*> target;
};

}  // namespace ipc

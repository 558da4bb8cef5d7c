#include "ipc/unanswered_look.hpp"

#include "text/ascii.hpp"

namespace ipc {

namespace {

std::string stemKey(std::string_view name) { return text::toLowerAscii(name.substr(0, name.find('.'))); }

}  // namespace

bool isNearMiss(std::string_view name, std::string_view wanted) {
    if (name == wanted) return false;
    const std::string_view stem = wanted.substr(0, wanted.rfind('.'));
    if (name.size() < stem.size() || !text::equalsIgnoreCase(name.substr(0, stem.size()), stem)) return false;
    const std::string_view rest = name.substr(stem.size());
    return rest.empty() || rest.front() == '.';
}

UnansweredListing::UnansweredListing(const std::vector<std::string>& names) {
    names_.reserve(names.size());
    for (const std::string& name : names) {
        names_.insert(name);
        byStem_[stemKey(name)].push_back(name);
    }
}

UnansweredLook UnansweredListing::lookFor(std::string_view requestName, std::string_view responseName) const {
    UnansweredLook look;
    look.requestLeft = names_.contains(requestName);
    // A near miss agrees with the wanted name, case aside, up to the end of
    // its stem, so also up to its first dot.
    const auto found = byStem_.find(stemKey(responseName));
    if (found == byStem_.end()) return look;
    for (const std::string_view name : found->second) {
        if (isNearMiss(name, responseName)) look.nearMisses.emplace_back(name);
    }
    return look;
}

}  // namespace ipc

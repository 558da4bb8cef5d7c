#pragma once
// What the IPC directory says about an action the plugin did not answer in
// time, read from the listing the response poller made anyway: one listing
// serves every action that times out on the same tick.
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ipc {

// Whether the plugin ever took the request, and the files it may have meant
// as the answer.
struct UnansweredLook {
    bool requestLeft = false;             // req-<id>.json still there: never taken
    std::vector<std::string> nearMisses;  // names as listed, in listing order
};

// True for a name that differs from wanted only in the case of its letters
// or in what follows the stem (resp-<id>): Resp-<id>.json, resp-<id>.txt,
// resp-<id>.json.tmp, resp-<id>.
bool isNearMiss(std::string_view name, std::string_view wanted);

// One listing, indexed so that each look costs a few lookups rather than a
// pass over every name: with thousands of actions timing out at once, a pass
// each would cost thousands of passes over thousands of names. Views into
// names, which must outlive it.
class UnansweredListing {
public:
    explicit UnansweredListing(const std::vector<std::string>& names);
    UnansweredLook lookFor(std::string_view requestName, std::string_view responseName) const;

private:
    std::unordered_set<std::string_view> names_;
    // By the name's part before its first dot, in lower case: every near miss
    // of a name shares that key with it.
    std::unordered_map<std::string, std::vector<std::string_view>> byStem_;
};

}  // namespace ipc

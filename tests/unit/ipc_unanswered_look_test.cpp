#include "ipc/unanswered_look.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(NearMiss, CaseOrExtensionOnly) {
    const std::string wanted = "resp-17-3.json";
    struct Case {
        const char* name;
        bool isNear;
    } cases[] = {
        {"resp-17-3.json", false},  // the answer itself
        {"Resp-17-3.json", true},     {"RESP-17-3.JSON", true},      {"resp-17-3.txt", true},
        {"resp-17-3.json.tmp", true}, {"resp-17-3", true},           {"resp-17-3.", true},
        {"resp-17-30.json", false},   {"resp-17-3x.json", false},    {"req-17-3.json", false},
        {"resp-17.json", false},      {"xresp-17-3.json", false},    {"", false},
        {"resp-18-3.json", false},  // another action's answer: a stem as long, but not this one
    };
    for (const Case& c : cases) EXPECT_EQ(ipc::isNearMiss(c.name, wanted), c.isNear) << c.name;
}

// The index must find exactly what a pass over every name with isNearMiss
// finds, in listing order, for any stem.
TEST(UnansweredListing, FindsWhatAPassOverEveryNameFinds) {
    const std::vector<std::string> listing{
        "req-1-1.json",     "resp-1-1.txt", "heartbeat.json", "Resp-1-1.json", "resp-1-10.json", "resp-1-1.json.tmp",
        "req-2-2.json.tmp", "resp-1-1",     "RESP-1-1.JSON",  "resp-2-2.txt",  "resp-1-1.json",  "a.b.json",
        "A.B.txt",          "a.bc.json",    "a",
    };
    const ipc::UnansweredListing index(listing);
    struct Case {
        const char* request;
        const char* response;
        bool left;
    } cases[] = {
        {"req-1-1.json", "resp-1-1.json", true},  // the answer itself is no near miss
        {"req-2-2.json", "resp-2-2.json", false},  // only its .tmp is there
        {"req-3-3.json", "resp-3-3.json", false},
        {"req-x.json", "a.b.json", false},  // a dot inside the stem
        {"none.json", "a.json", false},  // a name without a dot is a stem too
    };
    for (const Case& c : cases) {
        std::vector<std::string> expected;
        for (const std::string& name : listing) {
            if (ipc::isNearMiss(name, c.response)) expected.push_back(name);
        }
        const ipc::UnansweredLook look = index.lookFor(c.request, c.response);
        EXPECT_EQ(look.requestLeft, c.left) << c.response;
        EXPECT_EQ(look.nearMisses, expected) << c.response;
    }
    EXPECT_EQ(index.lookFor("req-1-1.json", "resp-1-1.json").nearMisses,
              (std::vector<std::string>{"resp-1-1.txt", "Resp-1-1.json", "resp-1-1.json.tmp", "resp-1-1",
                                        "RESP-1-1.JSON"}));
    EXPECT_EQ(index.lookFor("req-x.json", "a.b.json").nearMisses, (std::vector<std::string>{"A.B.txt"}));
}

}  // namespace

#pragma once
// Notice of files that arrive in a directory, as a hint to look sooner than
// a poll would. Nothing may depend on it: a watch can fail to start, miss
// events (overflow) or be lost with its directory, and the poll goes on.
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "text/error.hpp"

namespace platform {

struct DirectoryEvent {
    enum class Kind {
        arrived,   // name: a file renamed into the directory (POSIX also: closed after writing)
        // Only with WatchFor::everyChange:
        appeared,  // name: created in place, perhaps still empty
        written,   // name: written in place (Windows, which says nothing at close), perhaps part-way
        removed,   // name: deleted, or renamed away
        overflow,  // some events were dropped; the watch goes on
        lost,      // the watch has ended (directory removed or moved, read failed); detail says why
    };
    Kind kind = Kind::arrived;
    std::string name;
    std::string detail;
};

using DirectoryEventHandler = std::function<void(const DirectoryEvent&)>;

// Arrivals suit a reader that waits for complete files; every change suits
// one that tracks whether a name exists as well as what it holds.
enum class WatchFor { arrivals, everyChange };

// Ends the watch when destroyed; the handler is not called after that.
// Destroy it on the watch's executor, or when that executor no longer runs.
class DirectoryWatch {
public:
    virtual ~DirectoryWatch() = default;
    // False once the watched directory is being removed, or the path names
    // another directory or none: not every system reports that as a "lost"
    // event (Wine does not). A status query, cheap enough for once a second.
    virtual bool stillCurrent() = 0;
};

// Watches dir on the given executor, which runs the handler one event at a
// time (a strand, or a single thread). No thread of its own. After a "lost"
// event nothing more comes; make a new watch.
// Error text: "watch dir: reason" (or the failing call instead of "watch").
text::Result<std::unique_ptr<DirectoryWatch>> watchDirectory(const boost::asio::any_io_executor& executor,
                                                             const std::string& dir, DirectoryEventHandler onEvent,
                                                             WatchFor scope = WatchFor::arrivals);

}  // namespace platform

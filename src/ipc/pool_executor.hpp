#pragma once
// The executor a shared reader of the IPC directory works on.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace ipc {

// The reader's work belongs on the pool, not on the strand of the
// connection whose request happened to come first.
inline boost::asio::any_io_executor poolExecutor(const boost::asio::any_io_executor& caller) {
    using IoExecutor = boost::asio::io_context::executor_type;
    if (const auto* strand = caller.target<boost::asio::strand<IoExecutor>>()) return strand->get_inner_executor();
    return caller;
}

}  // namespace ipc

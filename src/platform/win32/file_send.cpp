#include "platform/file_send.hpp"

#include <winsock2.h>
#include <mswsock.h>
#include <windows.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>

#include "platform/win32/errors.hpp"

namespace platform {

namespace {

namespace asio = boost::asio;

// Failures that belong to the connection, not to sending files this way.
bool isConnectionError(const boost::system::error_code& ec) {
    switch (ec.value()) {
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAENOTCONN:
        case WSAESHUTDOWN:
        case WSAENOTSOCK:
        case WSAEINTR:
        case ERROR_NETNAME_DELETED:
        case ERROR_CONNECTION_ABORTED:
        case ERROR_OPERATION_ABORTED:
        case ERROR_BROKEN_PIPE:
            return true;
        default:
            return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
    }
}

}  // namespace

namespace win32 {

// Starts one overlapped TransmitFile whose completion comes through the
// socket's executor. A named type: a lambda in the coroutine frame would
// draw -Wsubobject-linkage in a batched build.
struct TransmitFileStart {
    asio::ip::tcp::socket& socket;
    HANDLE file;
    std::int64_t offset;
    DWORD count;

    template <class Handler>
    void operator()(Handler handler) const {
        asio::windows::overlapped_ptr overlapped(socket.get_executor(), std::move(handler));
        OVERLAPPED* place = overlapped.get();
        place->Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
        place->OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
        if (!TransmitFile(socket.native_handle(), file, count, 0, place, nullptr, 0)) {
            const DWORD code = static_cast<DWORD>(WSAGetLastError());
            if (code != WSA_IO_PENDING && code != ERROR_IO_PENDING) {
                // The operation never began; the handler runs through the executor.
                overlapped.complete(boost::system::error_code(static_cast<int>(code), asio::error::get_system_category()), 0);
                return;
            }
        }
        overlapped.release();
    }
};

}  // namespace win32

asio::awaitable<FileSendStep> sendFileStep(asio::ip::tcp::socket& socket, ReadableFile& file, std::int64_t offset,
                                           std::size_t count) {
    using Status = FileSendStep::Status;
    // TransmitFile takes a 32-bit count, and 0 would mean the whole file.
    const DWORD piece = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec, n] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code, std::size_t)>(
        win32::TransmitFileStart{socket, reinterpret_cast<HANDLE>(file.nativeHandle()), offset, piece}, token);
    if (ec) {
        const Status status = n == 0 && !isConnectionError(ec) ? Status::unsupported : Status::failed;
        co_return FileSendStep{status, n, Error("transmitfile " + file.path() + ": " + ec.message())};
    }
    if (n == 0) co_return FileSendStep{Status::endOfFile, 0, {}};
    co_return FileSendStep{Status::sent, n, {}};
}

}  // namespace platform

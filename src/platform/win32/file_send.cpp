#include "platform/file_send.hpp"

#include <winsock2.h>
#include <mswsock.h>
#include <windows.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>

#include "platform/win32/errors.hpp"
#include "platform/win32/file_send_path.hpp"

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

// The edition, asked by product type alone: VerifyVersionInfoW's answers
// about version numbers depend on the executable's manifest, but not this one.
win32::ProductType systemProductType() {
    using win32::ProductType;
    for (const ProductType type : {ProductType::workstation, ProductType::domainController, ProductType::server}) {
        OSVERSIONINFOEXW want{};
        want.dwOSVersionInfoSize = sizeof want;
        want.wProductType = static_cast<BYTE>(type);
        const DWORDLONG mask = VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL);
        if (VerifyVersionInfoW(&want, VER_PRODUCT_TYPE, mask)) return type;
    }
    return ProductType::unknown;
}

static_assert(static_cast<BYTE>(win32::ProductType::workstation) == VER_NT_WORKSTATION);
static_assert(static_cast<BYTE>(win32::ProductType::domainController) == VER_NT_DOMAIN_CONTROLLER);
static_assert(static_cast<BYTE>(win32::ProductType::server) == VER_NT_SERVER);

}  // namespace

const FileSendPath& fileSendPath() {
    static const FileSendPath path = win32::fileSendPathFor(systemProductType());
    return path;
}

namespace win32 {

// Starts one overlapped TransmitFile whose completion comes through the
// socket's executor. A named type: a lambda in the coroutine frame would
// draw -Wsubobject-linkage in a batched build.
struct TransmitFileStart {
    asio::ip::tcp::socket& socket;
    HANDLE file;
    std::int64_t offset;
    DWORD count;
    TRANSMIT_FILE_BUFFERS* head;  // in the caller's frame until the completion; null without a head

    template <class Handler>
    void operator()(Handler handler) const {
        asio::windows::overlapped_ptr overlapped(socket.get_executor(), std::move(handler));
        OVERLAPPED* place = overlapped.get();
        place->Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
        place->OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
        if (!TransmitFile(socket.native_handle(), file, count, 0, place, head, 0)) {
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

asio::awaitable<FileSendStep> sendFileStep(asio::ip::tcp::socket& socket, std::span<const char> head,
                                           ReadableFile& file, std::int64_t offset, std::size_t count) {
    using Status = FileSendStep::Status;
    auto token = asio::as_tuple(asio::use_awaitable);
    // The head goes as TransmitFile's head buffer, ahead of the file's bytes
    // in the same call; the count it completes with covers both.
    TRANSMIT_FILE_BUFFERS buffers{};
    buffers.Head = const_cast<char*>(head.data());  // only read
    buffers.HeadLength = static_cast<DWORD>(head.size());
    // TransmitFile takes a 32-bit count, and 0 would mean the whole file.
    const DWORD piece = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
    auto [ec, n] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code, std::size_t)>(
        win32::TransmitFileStart{socket, reinterpret_cast<HANDLE>(file.nativeHandle()), offset, piece,
                                 head.empty() ? nullptr : &buffers},
        token);
    if (ec) {
        // Only a missing call holds for every file; anything else that sent
        // nothing (a lock on the file, a file system that refuses) is this
        // file's alone.
        Status status = Status::failed;
        if (ec.value() == ERROR_CALL_NOT_IMPLEMENTED) status = Status::noSuchCall;
        else if (n == 0 && !isConnectionError(ec)) status = Status::refused;
        co_return FileSendStep{status, n, Error("transmitfile " + file.path() + ": " + ec.message())};
    }
    // It completes once all it was asked is out; less means the file ended.
    if (n < head.size() + piece) co_return FileSendStep{Status::endOfFile, n, {}};
    co_return FileSendStep{Status::sent, n, {}};
}

}  // namespace platform

// Winsock first: the system header would otherwise bring the older interface.
#include <winsock2.h>

#include "report/delivery/SmtpClient.h"

#include "framework/WinHandles.h"
#include "report/delivery/DnsMessage.h"
#include "report/delivery/SmtpReply.h"
#include "report/intercept/LibraryState.h"

#include <iptypes.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// Asked after the machine's own servers; no test depends on reaching it.
const char kFallbackDnsServer[] = "9.9.9.9";
// SendText hands send at most this many bytes at a time, so OnBlockSent reports progress at least
// once per kilobyte.
const size_t kBlockSize = 1024;
// A pass asks every server in turn; after five passes without an answer the lookup gives up.
const int kMaxDnsPasses = 5;

SOCKET AsSocket(uintptr_t handle) {
    return static_cast<SOCKET>(handle);
}

std::string LastSocketErrorText() {
    return SystemErrorText(static_cast<unsigned long>(WSAGetLastError()));
}

// Milliseconds from now until the deadline, 0 once it has passed.
uint32_t Remaining(uint32_t deadline) {
    // The difference is taken in unsigned arithmetic and read as signed, so the tick counter's
    // wrap does no harm: deadline 100 at tick 4294967290 leaves 106 ms.
    const int32_t left = static_cast<int32_t>(deadline - GetTickCount());
    return left > 0 ? static_cast<uint32_t>(left) : 0;
}

} // namespace

void StartSocketService() {
    // exchange sets the flag and returns the old value in one step, so only the first call goes on
    // to WSAStartup.
    if (VantorLogState().SocketServiceStarted.exchange(true))
        return;
    WSADATA data;
    if (const int error = WSAStartup(MAKEWORD(1, 1), &data)) {
        // Reset so that a later call can try again.
        VantorLogState().SocketServiceStarted = false;
        throw EVantorSocketError("The socket service cannot be started: " +
                                 SystemErrorText(static_cast<unsigned long>(error)));
    }
}

void StopSocketService() {
    if (VantorLogState().SocketServiceStarted.exchange(false))
        WSACleanup();
}

TVantorClientSocket::TVantorClientSocket(std::string host, uint16_t port, bool stream,
                                         uint32_t timeout)
    : host_(std::move(host)), port_(port), stream_(stream), timeout_(timeout),
      handle_(static_cast<uintptr_t>(INVALID_SOCKET)) {}

TVantorClientSocket::~TVantorClientSocket() {
    // A destructor must not throw, so a failed close goes to the debugger output instead.
    if (AsSocket(handle_) != INVALID_SOCKET && closesocket(AsSocket(handle_)) != 0) {
        const std::string line =
            "VantorLog: Cannot close the socket: \"" + LastSocketErrorText() + "\"\r\n";
        OutputDebugStringA(line.c_str());
    }
}

void TVantorClientSocket::Connect() {
    if (connected_)
        return;
    // No host is no host: the system would take an empty name as this machine.
    if (Trim(host_).empty())
        RaiseSocketError("No host to connect to.");
    const SOCKET socket = ::socket(AF_INET, stream_ ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (socket == INVALID_SOCKET)
        RaiseSocketError("Invalid socket: \"" + LastSocketErrorText() + "\".");
    handle_ = static_cast<uintptr_t>(socket);
    sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port_);
    // inet_addr reads dotted numeric text; a host name gives INADDR_NONE and is then looked up by
    // name.
    peer.sin_addr.s_addr = inet_addr(host_.c_str());
    if (peer.sin_addr.s_addr == INADDR_NONE) {
        const hostent* entry = gethostbyname(host_.c_str());
        // An unresolved host is no address at all: 0.0.0.0 would be this
        // machine on some systems.
        if (!entry || entry->h_addrtype != AF_INET || !entry->h_addr_list ||
            !entry->h_addr_list[0]) {
            // The error text is taken before Disconnect, whose close would replace the last socket
            // error.
            const std::string text = LastSocketErrorText();
            Disconnect();
            RaiseSocketError("Cannot resolve the host \"" + host_ + "\": \"" + text + "\".");
        }
        std::memcpy(&peer.sin_addr, entry->h_addr_list[0], sizeof peer.sin_addr);
    }
    WSAAsyncSelect(socket, nullptr, 0, 0);
    // A server that stops reading cannot hold a send for ever.
    const DWORD sendTimeout = timeout_;
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&sendTimeout),
               sizeof sendTimeout);
    // The connect is bounded by the time-out too: a host that drops the
    // attempt silently would otherwise hold the sender for minutes.
    u_long nonBlocking = 1;
    ioctlsocket(socket, FIONBIO, &nonBlocking);
    int error = 0;
    if (connect(socket, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        error = WSAGetLastError();
        // WSAEWOULDBLOCK means the attempt is under way; select waits for it to succeed (writable)
        // or fail (in the failure set), and SO_ERROR then gives the outcome.
        if (error == WSAEWOULDBLOCK) {
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_SET(socket, &writable);
            FD_ZERO(&failed);
            FD_SET(socket, &failed);
            // A time-out of 2500 ms becomes 2 seconds and 500000 microseconds.
            timeval wait = {static_cast<long>(timeout_ / 1000),
                            static_cast<long>(timeout_ % 1000) * 1000};
            const int ready = select(0, nullptr, &writable, &failed, &wait);
            int status = 0;
            int length = sizeof status;
            if (ready == 0)
                error = WSAETIMEDOUT;
            else if (ready < 0)
                error = WSAGetLastError();
            else if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&status),
                                &length) != 0)
                error = WSAGetLastError();
            else
                error = status;
        }
    }
    u_long blocking = 0;
    // Back to blocking mode on every path, so later sends and receives block, bounded by
    // SO_SNDTIMEO and by the select in WaitReadable.
    ioctlsocket(socket, FIONBIO, &blocking);
    if (error != 0) {
        const std::string text = SystemErrorText(static_cast<unsigned long>(error));
        Disconnect();
        RaiseSocketError("Connection error: \"" + text + "\"");
    }
    connected_ = true;
    // sin_addr holds the address in network order, so its bytes read in turn give the dotted form.
    const auto* address = reinterpret_cast<const uint8_t*>(&peer.sin_addr);
    // Assigned, not appended: the log starts afresh with each connection.
    SocketLog = "Connected to " + std::to_string(address[0]) + "." + std::to_string(address[1]) +
                "." + std::to_string(address[2]) + "." + std::to_string(address[3]) + " port " +
                std::to_string(port_) + "\r\n";
}

void TVantorClientSocket::Disconnect() {
    const SOCKET socket = AsSocket(handle_);
    // Given up whatever close says: the handle is not used again.
    handle_ = static_cast<uintptr_t>(INVALID_SOCKET);
    connected_ = false;
    // Emptying the log here means an error raised after a Disconnect carries no conversation.
    SocketLog.clear();
    if (socket != INVALID_SOCKET && closesocket(socket) != 0)
        RaiseSocketError("Cannot close the socket: \"" + LastSocketErrorText() + "\"");
}

int TVantorClientSocket::SendBuffer(const void* data, int length) {
    if (!connected_)
        return 0;
    const int sent = send(AsSocket(handle_), static_cast<const char*>(data), length, 0);
    if (sent == SOCKET_ERROR) {
        const int code = WSAGetLastError();
        // WSAEWOULDBLOCK leaves the connection open and reports nothing sent; any other error
        // closes it first.
        if (code != WSAEWOULDBLOCK) {
            const std::string text = SystemErrorText(static_cast<unsigned long>(code));
            Disconnect();
            if (code != 0)
                RaiseSocketError("Error into \"send\": \"" + text + "\"");
        }
        return 0;
    }
    return sent;
}

size_t TVantorClientSocket::SendText(const std::string& text) {
    size_t total = 0;
    while (total < text.size()) {
        const size_t block = std::min(kBlockSize, text.size() - total);
        const int sent = SendBuffer(text.data() + total, static_cast<int>(block));
        // A zero ends the loop early, so the returned count falls short of the text's size, which
        // callers compare against.
        if (sent <= 0)
            break;
        total += static_cast<size_t>(sent);
        if (OnBlockSent)
            OnBlockSent(total, text.size());
    }
    return total;
}

bool TVantorClientSocket::WaitReadable(uint32_t deadline) {
    if (!connected_)
        return false;
    for (;;) {
        const uint32_t left = Remaining(deadline);
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(AsSocket(handle_), &readable);
        timeval wait = {static_cast<long>(left / 1000), static_cast<long>(left % 1000) * 1000};
        const int ready = select(0, &readable, nullptr, nullptr, &wait);
        if (ready > 0)
            return true;
        // Only a wait interrupted while time is left is repeated; a time-out or any other select
        // failure gives false.
        if (ready == 0 || left == 0 || WSAGetLastError() != WSAEINTR)
            return false;
        // An interrupted wait goes on until the deadline.
    }
}

int TVantorClientSocket::Receive(char* buffer, int size) {
    if (!connected_)
        return 0;
    // recv returns 0 when the peer has closed, and that 0 passes straight through.
    const int received = recv(AsSocket(handle_), buffer, size, 0);
    if (received == SOCKET_ERROR) {
        const int code = WSAGetLastError();
        if (code != WSAEWOULDBLOCK) {
            const std::string text = SystemErrorText(static_cast<unsigned long>(code));
            Disconnect();
            if (code != 0)
                RaiseSocketError("Error into \"recv\": \"" + text + "\"");
        }
        return 0;
    }
    return received;
}

std::string TVantorClientSocket::WaitReply() {
    // The deadline is fixed once, from the time-out given to the constructor.
    if (!WaitReadable(GetTickCount() + timeout_))
        return "";
    // A datagram is read whole or not at all.
    std::vector<char> buffer(stream_ ? 4096 : 65536);
    const int received = Receive(buffer.data(), static_cast<int>(buffer.size()));
    if (received <= 0)
        return "";
    std::string reply(buffer.data(), static_cast<size_t>(received));
    // Only TCP replies go into the log; the UDP replies this file reads are binary DNS answers.
    if (stream_)
        SocketLog += reply;
    return reply;
}

std::string TVantorClientSocket::ReadReply() {
    std::string reply = WaitReply();
    // An empty string stands for both nothing arriving in time and a closed connection.
    if (reply.empty())
        RaiseSocketError("Socket timeout.");
    return reply;
}

void TVantorClientSocket::RaiseSocketError(const std::string& message) {
    std::string text = message;
    // The log is appended unless the message already contains it, as when the log itself is
    // passed; an empty log still gets its heading.
    if (text.find(SocketLog) == std::string::npos || SocketLog.empty())
        text += "\r\nSocket log:\r\n" + SocketLog;
    throw EVantorSocketError(text);
}

void TVantorClientSMTP::Connect() {
    TVantorClientSocket::Connect();
    // A greeting other than 220 raises with the log, which already holds that greeting, as the
    // message.
    if (!CheckReply({220}))
        RaiseSocketError(SocketLog);
}

std::string TVantorClientSMTP::ReadReply() {
    TSmtpReply reply;
    // One deadline covers every chunk, so a server trickling bytes cannot stretch a reply past the
    // time-out.
    const uint32_t deadline = GetTickCount() + Timeout();
    char buffer[4096];
    for (;;) {
        if (!WaitReadable(deadline))
            RaiseSocketError("Socket timeout.");
        const int received = Receive(buffer, sizeof buffer);
        if (received <= 0)
            RaiseSocketError("The server closed the connection.");
        // Appended before Add, so even a refused over-long reply shows in the error's log.
        SocketLog.append(buffer, static_cast<size_t>(received));
        switch (reply.Add(buffer, static_cast<size_t>(received))) {
        case TSmtpReply::TState::Incomplete:
            continue;
        case TSmtpReply::TState::TooLong:
            RaiseSocketError("The server's reply is longer than " +
                             std::to_string(TSmtpReply::kMaxSize) + " bytes.");
        case TSmtpReply::TState::Complete:
            // Code gives -1 for a reply that does not begin with three digits, and CheckReply then
            // refuses it.
            lastCode_ = reply.Code();
            return reply.Text();
        }
    }
}

bool TVantorClientSMTP::CheckReply(std::initializer_list<int> accepted) {
    // Reset first so that a code from an earlier reply never counts for this one.
    lastCode_ = -1;
    ReadReply();
    return lastCode_ >= 0 &&
           std::find(accepted.begin(), accepted.end(), lastCode_) != accepted.end();
}

bool TVantorClientSMTP::SendCommand(const std::string& command, std::initializer_list<int> accepted,
                                    const std::string& logAs) {
    if (command.empty())
        return false;
    // A command already ending in CR LF is sent unchanged; "QUIT" goes out as "QUIT" CR LF.
    const bool ended = command.size() >= 2 && command.compare(command.size() - 2, 2, "\r\n") == 0;
    const std::string line = ended ? command : command + "\r\n";
    bool ok = false;
    if (SendText(line) == line.size()) {
        // logAs replaces the line in the log, so credentials or a message body never reach the log
        // or an error built from it.
        SocketLog += logAs.empty() ? line : logAs + "\r\n";
        ok = CheckReply(accepted);
    }
    // A short send or an unaccepted code raises with the whole conversation; otherwise the result
    // is true.
    if (!ok)
        RaiseSocketError(SocketLog);
    return true;
}

std::vector<std::string> GetDNSServers() {
    std::vector<std::string> servers;
    auto add = [&servers](std::string address) {
        address = Trim(address);
        if (!address.empty() && address != "0.0.0.0")
            servers.push_back(std::move(address));
    };
    using TGetNetworkParams = DWORD(WINAPI*)(FIXED_INFO*, ULONG*);
    // IP Helper is loaded at run time; without it or its GetNetworkParams only the fallback server
    // is asked.
    TModuleHandle library(LoadLibraryA("IPHLPAPI.DLL"));
    const auto getNetworkParams =
        library ? reinterpret_cast<TGetNetworkParams>(
                      reinterpret_cast<void*>(GetProcAddress(library.Get(), "GetNetworkParams")))
                : nullptr;
    if (getNetworkParams) {
        ULONG size = 0;
        // The first call only asks for the size; a size below one FIXED_INFO or above 1 MB skips
        // the system's list.
        if (getNetworkParams(nullptr, &size) == ERROR_BUFFER_OVERFLOW &&
            size >= sizeof(FIXED_INFO) && size <= 1024 * 1024) {
            std::vector<uint8_t> buffer(size);
            auto* info = reinterpret_cast<FIXED_INFO*>(buffer.data());
            if (getNetworkParams(info, &size) == ERROR_SUCCESS) {
                int entries = 0;
                // At most 64 entries are read, so a list whose links loop cannot hold the lookup;
                // strnlen keeps each address within its field even without a terminating zero.
                for (const IP_ADDR_STRING* entry = &info->DnsServerList; entry && entries < 64;
                     entry = entry->Next, ++entries)
                    add(std::string(
                        entry->IpAddress.String,
                        strnlen(entry->IpAddress.String, sizeof entry->IpAddress.String)));
            }
        }
    }
    // Added last, so the machine's own servers are asked first.
    add(kFallbackDnsServer);
    return servers;
}

std::string ResolveMXThrough(const std::string& address, const std::vector<std::string>& servers,
                             uint16_t port, uint32_t totalTimeout) {
    // Five passes share the total, each 50 ms longer than the last: 10000 ms gives 2030, 2080,
    // 2130, 2180 and 2230 ms, 10650 ms in all.
    uint32_t budget = (totalTimeout + 150) / 5;
    const size_t at = address.find('@');
    // An address without "@" is taken as the domain itself.
    const std::string domain = at == std::string::npos ? address : address.substr(at + 1);
    const std::vector<uint8_t> query = BuildMXQuery(domain);
    const std::string packet(query.begin(), query.end());
    for (int pass = 0; pass < kMaxDnsPasses; ++pass) {
        const uint32_t passEnd = GetTickCount() + budget;
        for (size_t i = 0; i < servers.size(); ++i) {
            // With 2030 ms left and two servers to go, the first gets 1015 ms; a share never drops
            // below 1 ms.
            const uint32_t left = Remaining(passEnd);
            if (left == 0)
                break;
            // Each server left gets its share: a dead one leaves time for the others.
            const uint32_t share =
                std::max<uint32_t>(1, left / static_cast<uint32_t>(servers.size() - i));
            try {
                // A new UDP socket per server and pass, closed by its destructor when the block
                // ends.
                TVantorClientSocket socket(servers[i], port, false, share);
                socket.Connect();
                if (socket.SendText(packet) == packet.size()) {
                    const std::string reply = socket.WaitReply();
                    const std::string host =
                        ParseMXReply(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
                    // An empty host moves on to the next server.
                    if (!host.empty())
                        return host;
                }
            } catch (const EVantorSocketError&) {
                // A server that cannot be reached is one that did not answer.
            }
        }
        budget += 50;
    }
    throw EVantorSocketError("Cannot resolve the \"" + domain + "\" MX record.");
}

std::string ResolveMX(const std::string& address, uint32_t totalTimeout) {
    // Port 53 is the standard DNS port.
    return ResolveMXThrough(address, GetDNSServers(), 53, totalTimeout);
}

// The library's own small network layer: a blocking IPv4 client socket that
// keeps a log of its conversation, the SMTP client built on it, and the
// mail-exchanger lookup over UDP. Win32 (Winsock); one object per conversation,
// used by one thread.
#pragma once

#include "framework/SysUtils.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

class EVantorSocketError : public Exception {
public:
    using Exception::Exception;
};

// The socket service, started once per process inside the library's start-up
// and stopped in its shut-down; a second start or stop changes nothing.
void StartSocketService();
void StopSocketService();

class TVantorClientSocket {
public:
    // stream: TCP, else UDP. timeout: how long a reply may take, in milliseconds.
    TVantorClientSocket(std::string host, uint16_t port, bool stream, uint32_t timeout);
    // Closes the connection; a failed close is recorded, never raised.
    virtual ~TVantorClientSocket();
    TVantorClientSocket(const TVantorClientSocket&) = delete;
    TVantorClientSocket& operator=(const TVantorClientSocket&) = delete;

    virtual void Connect();
    virtual void Disconnect();
    bool Connected() const { return connected_; }

    // One send; 0 when not connected.
    int SendBuffer(const void* data, int length);
    // The text in blocks of at most 1024 bytes, OnBlockSent after each.
    size_t SendText(const std::string& text);
    // Waits up to the time-out for data and returns what has come ("" when
    // nothing): for UDP one datagram.
    std::string WaitReply();
    // WaitReply, with nothing arrived being the error "Socket timeout.".
    virtual std::string ReadReply();

    std::string SocketLog;
    std::function<void(size_t sent, size_t total)> OnBlockSent;

protected:
    [[noreturn]] void RaiseSocketError(const std::string& message);
    // Waits until data can be read or the deadline (a GetTickCount value)
    // passes; false at the deadline.
    bool WaitReadable(uint32_t deadline);
    // One recv into the buffer; 0 when the peer has closed.
    int Receive(char* buffer, int size);
    uint32_t Timeout() const { return timeout_; }

private:
    std::string host_;
    uint16_t port_;
    bool stream_;
    uint32_t timeout_;
    bool connected_ = false;
    uintptr_t handle_; // the SOCKET, INVALID_SOCKET when closed
};

class TVantorClientSMTP : public TVantorClientSocket {
public:
    TVantorClientSMTP(std::string host, uint16_t port, uint32_t timeout)
        : TVantorClientSocket(std::move(host), port, true, timeout) {}

    // Connects and expects the greeting 220.
    void Connect() override;
    // One whole reply: complete once its last line has come, refused past
    // 64 KB, "Socket timeout." when it is not whole within the time-out.
    std::string ReadReply() override;
    // True when the reply's code is one of the accepted ones.
    bool CheckReply(std::initializer_list<int> accepted);
    // Sends the command (its line end added), then CheckReply; a refusal
    // raises with the conversation as the message. logAs stands for the
    // command in the log when it must not be kept (credentials, the message).
    bool SendCommand(const std::string& command, std::initializer_list<int> accepted,
                     const std::string& logAs = "");

private:
    int lastCode_ = -1;
};

// The machine's DNS servers as the system reports them, then the library's
// fixed fallback server; "0.0.0.0" entries are left out.
std::vector<std::string> GetDNSServers();

// The mail host of the domain of address (the part after its "@"), asked of
// every server in up to five passes that share the total time-out. Raises
// EVantorSocketError "Cannot resolve the "<domain>" MX record." when none answers.
std::string ResolveMX(const std::string& address, uint32_t totalTimeout);
// The same through the given servers and port.
std::string ResolveMXThrough(const std::string& address, const std::vector<std::string>& servers,
                             uint16_t port, uint32_t totalTimeout);

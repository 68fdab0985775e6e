// Winsock first: the system header would otherwise bring the older interface.
#include <winsock2.h>

#include "report/delivery/MailDelivery.h"

#include "framework/SysUtils.h"
#include "report/content/LogFile.h"
#include "report/config/VantorLogOptions.h"
#include "report/delivery/Base64.h"
#include "report/delivery/MailClient.h"
#include "report/delivery/SmtpClient.h"
#include "report/intercept/InternalErrorLog.h"
#include "report/intercept/ReportTextWin.h"

#include <cctype>
#include <map>

namespace {

// Timeouts given to each SMTP client and to the mail-exchanger lookup.
const uint32_t kSmtpTimeout = 30000;
const uint32_t kMxTimeout = 30000;
// The captions of the progress texts: "Message", then "Resolving DNS...",
// "Connecting with server...", "Connected with server.", "Sending message...".
const int kMessageCaption = 76;
const int kFirstStatusCaption = 77;

// The name sent with HELO or EHLO: the network host name, else the computer name, else
// "localhost". Passing sizeof name - 1 keeps the last byte null, as the initialiser set it.
std::string LocalHostName() {
    char name[250] = {};
    if (gethostname(name, sizeof name - 1) == 0 && name[0])
        return name;
    DWORD size = sizeof name;
    // GetComputerNameA sets size to the characters copied, without the null.
    if (GetComputerNameA(name, &size) && size > 0)
        return std::string(name, size);
    return "localhost";
}

// The files that exist, read whole, in the list's order.
std::vector<TMimeAttachment> ReadAttachments(const std::vector<TMailAttachment>& files) {
    // Blank paths and files that ReadFileWhole cannot read are skipped, and there is no limit on
    // the number of files. The display name is taken as given.
    std::vector<TMimeAttachment> parts;
    for (const TMailAttachment& file : files) {
        const std::string path = Trim(file.Path);
        if (path.empty())
            continue;
        TMimeAttachment part;
        if (!ReadFileWhole(path, part.Content, "The attachment"))
            continue;
        part.DisplayName = file.DisplayName;
        part.ContentType = AttachmentContentType(path);
        parts.push_back(std::move(part));
    }
    return parts;
}

// Runs one SMTP session for one recipient and shows status texts 1 to 3 as it connects, greets and
// sends. Every failure is caught, logged as eeEmailSMTPError and turned into false, so the caller
// still tries the next recipient.
bool SendOneMessage(const TSmtpDelivery& delivery, const std::string& host,
                    const std::string& recipient, const std::string& mimeBody,
                    TSendProgress& progress) {
    try {
        progress.Status(delivery.Statuses[1]);
        TVantorClientSMTP client(host, delivery.Port, kSmtpTimeout);
        client.Connect();
        progress.Status(delivery.Statuses[2]);
        const std::string self = LocalHostName();
        const std::string from = "MAIL FROM:<" + delivery.Sender + ">";
        // Either credential switches to EHLO and AUTH LOGIN, where the server answers each base64
        // step with 334 and accepts the password with 235; without credentials a plain HELO is
        // sent.
        if (!delivery.Login.empty() || !delivery.Password.empty()) {
            client.SendCommand("EHLO " + self, {250});
            // RSET clears any transaction state the server holds before MAIL FROM starts a new
            // one.
            client.SendCommand("RSET", {250});
            client.SendCommand("AUTH LOGIN", {334});
            // The log becomes the text of a failure that users see: no
            // credentials in it.
            client.SendCommand(EncodeText(delivery.Login), {334}, "<login>");
            client.SendCommand(EncodeText(delivery.Password), {235}, "<password>");
        } else {
            client.SendCommand("HELO " + self, {250});
            client.SendCommand("RSET", {250});
        }
        client.SendCommand(from, {250});
        progress.Status(delivery.Statuses[3]);
        TMailHeaders headers;
        headers.Date = NowDateText();
        headers.Sender = delivery.Sender;
        headers.Subject = delivery.Subject;
        headers.Recipient = recipient;
        headers.TickCount = GetTickCount();
        // Headers are built per recipient, since the To line and the tick-count Message-ID differ,
        // while mimeBody is shared.
        const std::string text = MailMessageText(headers, mimeBody);
        // 251 (the user is not local and the mail will be forwarded) is accepted like 250.
        client.SendCommand("RCPT TO:<" + recipient + ">", {250, 251});
        client.SendCommand("DATA", {354});
        int shown = 0; // the bar was set to 0 for this recipient
        if (progress.Showing())
            client.OnBlockSent = [&progress, &shown](size_t sent, size_t total) {
                const int percent = static_cast<int>(sent * 100 / total);
                if (percent != shown)
                    progress.Position(shown = percent);
            };
        // The log gets only the message size, not its text.
        client.SendCommand(text, {250}, MessagePlaceholder(text.size()));
        client.OnBlockSent = nullptr;
        return true;
    } catch (...) {
        WarningFromException(TVantorLogErrorCode::eeEmailSMTPError, "SMTP");
        return false;
    }
}

} // namespace

// Builds the MIME body and its attachments once and sends it to each recipient separately. The
// counter shows recipient i of n, and the bar restarts at 0 for each recipient.
bool DeliverBySmtp(const TSmtpDelivery& delivery, TSendProgress& progress) {
    const std::vector<std::string> recipients = SplitRecipients(delivery.Recipients);
    bool delivered = false;
    try {
        const std::string mimeBody = MimeBody(delivery.Body, ReadAttachments(delivery.Attachments));
        std::map<std::string, std::string> exchangers; // one lookup per domain
        for (size_t i = 0; i < recipients.size(); ++i) {
            const std::string& recipient = recipients[i];
            progress.Position(0);
            progress.SetCounter(delivery.MessageCaption, static_cast<int>(i + 1),
                                static_cast<int>(recipients.size()));
            std::string host = delivery.Host;
            if (delivery.Direct) {
                progress.Status(delivery.Statuses[0]);
                const size_t at = recipient.find('@');
                std::string domain = at == std::string::npos ? recipient : recipient.substr(at + 1);
                for (char& c : domain)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                auto known = exchangers.find(domain);
                if (known == exchangers.end())
                    known = exchangers.emplace(domain, ResolveMX(recipient, kMxTimeout)).first;
                host = known->second;
            }
            // delivered becomes true with the first accepted message and stays true when later
            // recipients fail.
            if (SendOneMessage(delivery, host, recipient, mimeBody, progress))
                delivered = true;
        }
    } catch (...) {
        // An exception outside SendOneMessage, such as while the body is built or an exchanger is
        // resolved, ends the loop and makes the result false, even if some recipients already got
        // the message.
        delivered = false;
        WarningFromException(TVantorLogErrorCode::eeEmailSMTPError, "SMTP");
    }
    // Reached on every path, including after an exception.
    progress.Close();
    return delivered;
}

bool SendByEmail(const TMailStep& step, const TMailEvents& events) {
    bool sent = true;
    // Before may veto the step: it gets sent as true, and if it leaves it false, neither the
    // delivery nor After runs.
    if (events.Before)
        events.Before(sent);
    if (!sent)
        return false;
    for (;;) {
        // The options are read inside the loop, so a retry sees changes made by the Failed
        // handler.
        const TVantorModuleOptions& options = *step.Options;
        std::string body = options.MailBody();
        // Three CR LF pairs separate the configured body from the report text.
        if (options.LogInMailBody())
            body += "\r\n\r\n\r\n" + step.SendText;
        sent = false;
        switch (options.MailMethod()) {
        // None leaves sent false, so Failed is still raised and may ask for a retry.
        case TMailMethod::None:
            break;
        case TMailMethod::SmtpServer:
        case TMailMethod::SmtpDirect: {
            TSmtpDelivery delivery;
            delivery.Direct = options.MailMethod() == TMailMethod::SmtpDirect;
            delivery.Sender = options.MailSender();
            delivery.Host = options.MailServer();
            delivery.Port = static_cast<uint16_t>(options.MailPort());
            delivery.Login = options.MailLogin();
            delivery.Password = options.MailPassword();
            delivery.Recipients = options.MailRecipients();
            delivery.Subject = options.MailSubject();
            delivery.Body = body;
            delivery.Attachments = step.Attachments;
            delivery.MessageCaption = options.Text(kMessageCaption);
            // Statuses 0 to 3 take the captions kFirstStatusCaption to kFirstStatusCaption + 3, in
            // that order.
            for (int i = 0; i < 4; ++i)
                delivery.Statuses[i] = options.Text(kFirstStatusCaption + i);
            // The dialog lives only for this attempt; the progress object writes into its window.
            TSendProgressDialog dialog(options, step.Windowed, step.CreateThread);
            TSendProgress progress(dialog.Window());
            sent = DeliverBySmtp(delivery, progress);
            break;
        }
        case TMailMethod::MailClient:
            sent =
                SendThroughMapi(options.MailRecipients(), options.MailSubject(), body,
                                step.Attachments, (options.SendFlags() & sfShowSendProgress) != 0);
            // The mailto fallback carries the report text in the link and no attachments.
            if (!sent)
                sent = SendThroughMailto(options.MailRecipients(), options.MailSubject(),
                                         options.MailBody(), step.ReportText);
            break;
        }
        bool retry = false;
        // Failed is asked only after a failure; retry stays false unless the handler sets it.
        if (!sent && events.Failed)
            events.Failed(retry);
        if (!retry)
            break;
    }
    if (events.After)
        events.After(sent);
    return sent;
}

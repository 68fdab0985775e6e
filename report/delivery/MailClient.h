// The mail-client ways of e-mail delivery: the system's Simple MAPI client, and
// the "mailto:" link handed to the registered mail program when MAPI fails.
// Neither raises: a failure is the result false and a warning (eeEmailMAPIError,
// eeEmailShellError).
#pragma once

#include "report/delivery/MailMessage.h"

#include <string>
#include <vector>

// Files one MAPI message carries at most; further ones are left out.
constexpr size_t kMapiMaxFiles = 32;
// Characters of a recipient's name or address in the MAPI tables; longer ones
// are cut.
constexpr size_t kMapiMaxName = 256;

// Sends through the default mail client's Simple MAPI library (the registered
// one of the current user, then of the machine, then mapi32.dll). Attachments
// that are empty or whose file is missing are left out. A second attempt
// resolves each recipient first. True when the client took the message or the
// user cancelled its compose window (showComposeWindow asks for that window).
bool SendThroughMapi(const std::string& recipients, const std::string& subject,
                     const std::string& body, const std::vector<TMailAttachment>& attachments,
                     bool showComposeWindow);

// Starts the registered "mailto" command with a link of the recipients, the
// subject and the message followed by the report text. Once the program has
// started and become idle, its main window is made top-most and the result is
// true: the mail program may stay open as long as the user likes.
bool SendThroughMailto(const std::string& recipients, const std::string& subject,
                       const std::string& message, const std::string& reportText);

// The internal error file mailed to the library's maker through the user's
// e-mail client: MAPI with the file attached, then a mailto link that carries
// the file's text. Installed as the library's bug-report mailer at start-up.
bool MailBugReport(const std::string& to, const std::string& subject, const std::string& body,
                   const std::string& attachment);

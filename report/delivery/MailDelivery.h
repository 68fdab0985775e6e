// The e-mail step of a delivery: the way the options choose (the library's own
// SMTP client, to the configured server or straight to each recipient's mail
// exchanger; else the machine's mail client), the events around it and the
// retry a handler may ask for. Win32. Nothing here raises: a failure is the
// result false and an internal warning.
#pragma once

#include "report/delivery/MailMessage.h"
#include "report/delivery/SendProgress.h"
#include "report/dialogs/SendProgressDialog.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TVantorModuleOptions;

// The program's say, around the step (the actions "before sending by e-mail",
// "e-mail sending failed" and "after sending by e-mail").
struct TMailEvents {
    std::function<void(bool& execute)> Before;
    std::function<void(bool& retry)> Failed;
    std::function<void(bool& sent)> After;
};

struct TMailStep {
    // Read again at every attempt: a handler that asks for a retry may change them.
    const TVantorModuleOptions* Options = nullptr;
    std::vector<TMailAttachment> Attachments;
    std::string SendText;   // the report or the whole log, for the body
    std::string ReportText; // this report alone, for the mailto link
    // The SMTP ways show the progress dialog when the options ask and the
    // program can show windows; its thread is started through CreateThread.
    bool Windowed = false;
    TSendProgressDialog::TCreateThread CreateThread = nullptr;
};

// True when the report was delivered.
bool SendByEmail(const TMailStep& step, const TMailEvents& events);

struct TSmtpDelivery {
    bool Direct = false; // to each recipient's mail exchanger, not Host
    std::string Sender, Host, Login, Password;
    uint16_t Port = 25;
    std::string Recipients, Subject, Body;
    std::vector<TMailAttachment> Attachments;
    std::string MessageCaption = "Message"; // the status counter's caption
    // The status texts: resolving, connecting, connected, sending.
    std::string Statuses[4] = {"Resolving DNS...", "Connecting with server...",
                               "Connected with server.", "Sending message..."};
};

// One message per recipient; true when any was accepted. A failed
// mail-exchanger lookup ends the delivery.
bool DeliverBySmtp(const TSmtpDelivery& delivery, TSendProgress& progress);

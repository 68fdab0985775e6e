// The "mailto:" link that the mail-client way hands to the registered mail
// program, and the command line that carries it. Portable: only text.
#pragma once

#include <string>

// Keeps "-", the digits, the letters and every byte of 128 or more; any other
// byte becomes "%" and two upper-case hexadecimal digits (a blank is %20, a
// line end %0D%0A).
std::string MailtoEncode(const std::string& text);

// The body the link carries: the message, two blank lines and the report.
std::string MailtoBody(const std::string& message, const std::string& reportText);

// "mailto:" with the recipient text as it is, "?Subject=" and "&Body=" with
// their encoded texts.
std::string MailtoLink(const std::string& recipients, const std::string& subject,
                       const std::string& body);

// The registered command with every "%1" replaced by the link, in one pass: a
// "%1" the link itself holds (an encoded byte 10 to 1F) stays as it is. A command
// without "%1" is left unchanged.
std::string MailtoCommandLine(const std::string& command, const std::string& link);

// The HTML error page of a web application: the report made safe for HTML,
// laid out in the program's page template, and the header that goes before
// it. Portable: the template, the title and the page's ID are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The button that takes the user back to the page before.
extern const char kErrorPageButton[];

// Text shown literally in HTML: the markup characters as entities, runs of
// two spaces kept, line ends as line breaks.
std::string EscapeHtml(const std::string& text);

// "<!-- VantorLog ID: XXXXXXXX -->": marks a page as the library's own.
std::string PageIdComment(uint32_t id);

// The complete page: the template (its default when it holds nothing but
// blanks and control characters) given a title when it has none, every
// "<%HTML_TAG%>" replaced by body, and the ID comment after it.
std::string ApplyPageLayout(const std::string& body, const std::string& layoutTemplate,
                            const std::string& title, const std::string& idComment);

// The escaped content, with the button when asked for, in the layout; a page
// whose layout dropped the button gets it at its end.
std::string BuildErrorPage(const std::string& content, bool withButton,
                           const std::string& layoutTemplate, const std::string& title,
                           const std::string& idComment);

// The header before a page of pageLength bytes; CGI answers start with a
// status line, an ISAPI server writes its own.
std::string HttpResponseHeader(size_t pageLength, bool withStatusLine);
// The status text an ISAPI answer is sent with.
extern const char kErrorStatusText[];

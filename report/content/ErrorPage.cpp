/*
 * Builds an HTML error page from report text. EscapeHtml makes the text show literally, and
 * ApplyPageLayout places it at the body tag of the program's template or of the default one.
 * BuildErrorPage adds the back button and makes sure the finished page still has it.
 * HttpResponseHeader writes the header sent before the page.
 */
#include "report/content/ErrorPage.h"

#include "report/config/VantorLogOptions.h"

#include <cstdio>

const char kErrorPageButton[] =
    "<br><input type=button value=\"Ok\" OnClick=\"history.go(-1)\" "
    "style=\"width:75;height:25;z-index:100;font-style:normal;font-size:10pt;"
    "text-decoration:none;\">";

const char kErrorStatusText[] = "200 Error";

namespace {

const char kBodyTag[] = "<%HTML_TAG%>";

// Only ASCII letters change, so the length stays the same and positions found in the result hold
// in the original.
std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Every occurrence of what, left to right, in one pass: a replacement is
// never searched again.
std::string ReplaceAll(const std::string& text, const std::string& what, const std::string& by) {
    std::string result;
    result.reserve(text.size());
    size_t from = 0;
    // Example: replacing "aa" by "a" in "aaa" gives "aa", since each search resumes in the
    // original text after the last match.
    for (size_t at; (at = text.find(what, from)) != std::string::npos; from = at + what.size())
        result.append(text, from, at - from).append(by);
    return result.append(text, from, std::string::npos);
}

bool IsBlankTemplate(const std::string& layout) {
    for (char c : layout)
        if (static_cast<unsigned char>(c) > 32)
            return false;
    return true;
}

} // namespace

std::string EscapeHtml(const std::string& text) {
    // "&" goes first, so the ampersands of entities added later are not escaped again. Three
    // spaces become "&nbsp;&nbsp; ".
    std::string result = ReplaceAll(text, "&", "&amp;");
    result = ReplaceAll(result, "\"", "&quot;");
    result = ReplaceAll(result, "'", "&#039;");
    result = ReplaceAll(result, "<", "&lt;");
    result = ReplaceAll(result, ">", "&gt;");
    result = ReplaceAll(result, "  ", "&nbsp;&nbsp;");
    return ReplaceAll(result, "\r\n", "<br>\r\n");
}

std::string PageIdComment(uint32_t id) {
    char text[48];
    std::snprintf(text, sizeof text, "<!-- VantorLog ID: %08X -->", static_cast<unsigned>(id));
    return text;
}

std::string ApplyPageLayout(const std::string& body, const std::string& layoutTemplate,
                            const std::string& title, const std::string& idComment) {
    std::string layout = IsBlankTemplate(layoutTemplate) ? kDefaultHtmlTemplate : layoutTemplate;
    std::string lower = Lower(layout);
    // The tag is found ignoring case, and its first occurrence is rewritten to the exact spelling
    // that ReplaceAll looks for.
    const size_t tag = lower.find(Lower(kBodyTag));
    if (tag != std::string::npos)
        layout.replace(tag, sizeof kBodyTag - 1, kBodyTag);
    const size_t open = lower.find("<title>");
    const size_t close = lower.find("</title>");
    // A title is added in front when there is no "<title>", or when a "</title>" comes before it.
    if (open == std::string::npos || (close != std::string::npos && close < open))
        layout = "<title>" + title + "</title>" + layout;
    return ReplaceAll(layout, kBodyTag, body) + idComment;
}

std::string BuildErrorPage(const std::string& content, bool withButton,
                           const std::string& layoutTemplate, const std::string& title,
                           const std::string& idComment) {
    std::string body = EscapeHtml(content);
    if (withButton)
        body += kErrorPageButton;
    std::string page = ApplyPageLayout(body, layoutTemplate, title, idComment);
    // The whole page is checked ignoring case, because a template without the body tag drops the
    // body and the button with it.
    if (withButton && Lower(page).find(Lower(kErrorPageButton)) == std::string::npos)
        page += kErrorPageButton;
    return page;
}

std::string HttpResponseHeader(size_t pageLength, bool withStatusLine) {
    char length[64];
    std::snprintf(length, sizeof length, "Content-Length: %lu\r\n",
                  static_cast<unsigned long>(pageLength));
    // The status line repeats kErrorStatusText, and the blank line after "Content:" ends the
    // header.
    return std::string(withStatusLine ? "Status: 200 Error\r\n" : "") +
           "Content-Type: text/html\r\n" + length + "Content:\r\n\r\n";
}

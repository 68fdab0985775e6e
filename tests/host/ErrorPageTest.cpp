// The HTML error page: the report shown literally, the program's template and
// its default, the page's ID, and the header before it.
#include "report/config/VantorLogOptions.h"
#include "report/content/ErrorPage.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kId = PageIdComment(0x00ABCDEF);

TEST(ErrorPage, ReportTextIsShownLiterally) {
    struct TCase {
        const char* Text;
        const char* Html;
    } cases[] = {
        {"<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
        {"a  b   c", "a&nbsp;&nbsp;b&nbsp;&nbsp; c"},
        {"1\r\n2\r\n", "1<br>\r\n2<br>\r\n"},
        {"\"q\" & 'a'", "&quot;q&quot; &amp; &#039;a&#039;"},
        // An entity in the text stays text, never becomes the character.
        {"&lt;", "&amp;lt;"},
        {"lone\nline\rends", "lone\nline\rends"},
        {"", ""},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(EscapeHtml(c.Text), c.Html) << c.Text;
}

TEST(ErrorPage, DefaultLayoutGetsATitleTheBodyAndTheId) {
    const std::string page = ApplyPageLayout("BODY", kDefaultHtmlTemplate, "Error", kId);
    std::string expected = std::string("<title>Error</title>") + kDefaultHtmlTemplate;
    expected.replace(expected.find("<%HTML_TAG%>"), 12, "BODY");
    EXPECT_EQ(page, expected + "<!-- VantorLog ID: 00ABCDEF -->");
    EXPECT_EQ(std::string(kDefaultHtmlTemplate).size(), 299u);
}

TEST(ErrorPage, TemplatesOfTheProgram) {
    struct TCase {
        const char* Template;
        const char* Page;
    } cases[] = {
        // Nothing but blanks and control characters: the default.
        {" \r\n\t ", nullptr},
        {"", nullptr},
        // The tag in lower case still receives the body; every upper-case one too.
        {"<title>T</title><%html_tag%>|<%HTML_TAG%>", "<title>T</title>B|B"},
        // Only the first lower-case tag is recognised.
        {"<title>T</title><%html_tag%><%html_tag%>", "<title>T</title>B<%html_tag%>"},
        // A title closed before it opens is no title.
        {"</title><title><%HTML_TAG%>", "<title>Err</title></title><title>B"},
        {"<TITLE>own</TITLE><%HTML_TAG%>", "<TITLE>own</TITLE>B"},
        // A template without the tag shows no report.
        {"<html>fixed</html>", "<title>Err</title><html>fixed</html>"},
    };
    for (const TCase& c : cases) {
        const std::string page = ApplyPageLayout("B", c.Template, "Err", "");
        if (c.Page)
            EXPECT_EQ(page, c.Page) << c.Template;
        else
            EXPECT_EQ(page, ApplyPageLayout("B", kDefaultHtmlTemplate, "Err", "")) << c.Template;
    }
}

TEST(ErrorPage, TheBodyIsNeverReadAsTemplate) {
    // A report quoting the tag is shown, not replaced again.
    const std::string page =
        BuildErrorPage("<%HTML_TAG%>", false, "<title>t</title>[<%HTML_TAG%>]", "", "");
    EXPECT_EQ(page, "<title>t</title>[&lt;%HTML_TAG%&gt;]");
}

TEST(ErrorPage, ButtonFollowsTheReportOrEndsThePage) {
    const std::string inside = BuildErrorPage("x", true, "<title>t</title>(<%HTML_TAG%>)", "", kId);
    EXPECT_EQ(inside, std::string("<title>t</title>(x") + kErrorPageButton + ")" + kId);
    // A template that drops the body still gets its button, once.
    const std::string dropped = BuildErrorPage("x", true, "<title>t</title>none", "", kId);
    EXPECT_EQ(dropped, std::string("<title>t</title>none") + kId + kErrorPageButton);
    EXPECT_EQ(BuildErrorPage("x", false, "<title>t</title>none", "", kId),
              "<title>t</title>none" + kId);
}

TEST(ErrorPage, IdsDifferAndHaveEightHexDigits) {
    EXPECT_EQ(PageIdComment(0xDEADBEEF), "<!-- VantorLog ID: DEADBEEF -->");
    EXPECT_EQ(PageIdComment(1), "<!-- VantorLog ID: 00000001 -->");
}

TEST(ErrorPage, HeaderCarriesTheExactLength) {
    EXPECT_EQ(HttpResponseHeader(1234, true), "Status: 200 Error\r\n"
                                              "Content-Type: text/html\r\n"
                                              "Content-Length: 1234\r\n"
                                              "Content:\r\n\r\n");
    EXPECT_EQ(HttpResponseHeader(0, false), "Content-Type: text/html\r\n"
                                            "Content-Length: 0\r\n"
                                            "Content:\r\n\r\n");
}

} // namespace

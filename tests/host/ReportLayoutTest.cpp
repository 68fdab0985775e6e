// The report text's layout against texts written out here, character for
// character: the general sections, the call-stack and module tables, the
// processor section, and a custom section put into a finished report.
#include "report/content/ReportLayout.h"

#include "report/content/LogFileText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Dashes(size_t n) {
    return std::string(n, '-');
}

TEST(ReportLayout, SectionsAlignTheirItemsUnderOneColumn) {
    TLogItem item(0);
    item.AddHeader("Application");
    item.AddItem("Start Date", "X", true);
    item.AddItem("Name/Description", "Y", true);
    // Keys are padded to the longest so the colons line up, and the dash line is as long as the
    // longest line: "  1.2 Name/Description: Y" is 6 + 16 + 2 + 1 = 25 characters.
    EXPECT_EQ(item.Render(), "Application:\r\n" + Dashes(25) +
                                 "\r\n"
                                 "  1.1 Start Date      : X\r\n"
                                 "  1.2 Name/Description: Y\r\n");
}

// A section with every item hidden goes, and the numbers stay: the next
// section keeps its number and a hidden item leaves a gap. A message with
// LF line ends and four of them in a row is written on lines of its own under
// the values, its ": " as ":_", empty lines as ".", so that the log file
// neither splits the report there nor reads an item out of the message.
TEST(ReportLayout, HiddenItemsKeepTheNumbersAndMessagesCannotBreakTheLog) {
    const std::string message = "first: line\n\n\n\nX: y\nlast";
    TLogItem item(0);
    item.AddHeader("A");
    item.AddItem("Hidden", "h", false);
    item.AddHeader("B");
    item.AddItem("Type", "E", true);
    item.AddItem("Address", "00401234", false);
    item.AddItem("Message", message, true);
    item.AddHeader("C");
    item.AddItem("K", "v: w", true);
    const std::string rendered = item.Render();
    // B's dash line is 26, the length of "  2.3 Message: first:_line"; continuation lines are
    // indented 15, past "  2.3 Message: ", and Type is padded to the width of Message.
    EXPECT_EQ(rendered, "B:\r\n" + Dashes(26) +
                            "\r\n"
                            "  2.1 Type   : E\r\n"
                            "  2.3 Message: first:_line\r\n"
                            "               .\r\n"
                            "               .\r\n"
                            "               .\r\n"
                            "               X:_y\r\n"
                            "               last\r\n"
                            "\r\n"
                            "C:\r\n" +
                            Dashes(13) +
                            "\r\n"
                            "  3.1 K: v: w\r\n");

    // Stored, it stays one report whose message is found again.
    TLogFileText log;
    // Two copies joined by four CRLFs, with three more at the end; a count of 2 shows that the
    // message's own empty lines, written as ".", split neither copy.
    log.Load(rendered + "\r\n\r\n\r\n\r\n" + rendered + "\r\n\r\n\r\n");
    ASSERT_EQ(log.Count(), 2u);
    // The message is found as first given, so ":_" and "." are read back as the original text,
    // while one extra character makes no match.
    EXPECT_TRUE(log.FindDuplicate({"2.1", "2.3"}, {"E", message}));
    EXPECT_FALSE(log.FindDuplicate({"2.3"}, {"first: line\n\n\n\nX: y\nlast!"}));
    // A one-line value keeps its ": " when read back.
    EXPECT_EQ(log.ItemValue("3.1", 1), "v: w");
    // The message's line "X:_y" is not taken for an item.
    EXPECT_EQ(log.ItemValue("X:_y", 0), "");
}

TEST(ReportLayout, ValuesOfSeveralLinesTakeEveryLineEnd) {
    const struct {
        const char* Value;
        const char* Written;
    } cases[] = {
        {"one: line", "one: line"},    {"a\r\nb: c", "a\r\n b:_c"}, {"a\rb", "a\r\n b"},
        {"a\n\r\nb", "a\r\n .\r\n b"}, {"\nx", ".\r\n x"},          {"x\n", "x\r\n ."},
    };
    // Single-line values stay as they are, ": " included. Otherwise each CRLF, CR or LF becomes
    // CRLF plus a one-space indent, ": " becomes ":_", and every empty line, first and last
    // included, becomes "."; LF then CRLF is two line ends around one empty line.
    for (const auto& c : cases)
        EXPECT_EQ(ItemValueText(c.Value), c.Written) << c.Value;
}

class ReportTables : public ::testing::Test {
protected:
    TVantorModuleOptions options{"C:\\app\\Lumaro.exe", false};
    TReportInput input;
    std::vector<TReportStackRow> rows;

    void SetUp() override {
        input.Options = &options;
        input.MainThreadID = 100;
        input.FailingThreadID = 200;
        // Each entry is an ID, a priority text and a class name; thread 100 is also MainThreadID,
        // which adds [Main] to its headings.
        input.Threads = {{200, "0", "TWorker"}, {100, "2", ""}};
        // The failing worker (200): a line, a module-only frame (never shown),
        // an export; where its creator (the main thread) started it; the main
        // thread's own stack.
        rows = {
            {4, 200, true, 0x00401234, "Lumaro.exe", "Unit1", "TWorker", "Execute", 42, 3},
            {1, 200, true, 0x7B000000, "KERNEL32.dll", "", "", "", 0, 0},
            {2, 200, true, 0x7B012345, "KERNEL32.dll", "", "", "BaseThreadInitThunk", 0, 0},
            {4, 100, false, 0x00402000, "Lumaro.exe", "Unit1", "TForm1", "StartWorker", 17, 0},
            {4, 100, true, 0x00403000, "Lumaro.exe", "Lumaro", "", "WinMain", 9, 1},
        };
        // The input keeps a pointer, so a test can change rows after SetUp and the next
        // CallStackSection sees the change.
        input.CallStack = &rows;
    }
};

TEST_F(ReportTables, CallStacksAreGroupedByThread) {
    const std::string separator = "|" + Dashes(61) + "|\r\n";
    // Widths are the widest cell or heading: 8, then 12 for KERNEL32.dll, 6 for Lumaro, 7 for
    // TWorker, 19 for BaseThreadInitThunk and 4 for Line, which with 7 bars make 63. The
    // module-only frame is left out, thread 100's frame marked false forms the Calling Thread
    // group, and its own frames follow a row of spaces as the Running Thread group.
    EXPECT_EQ(
        CallStackSection(input),
        "Call Stack Information:\r\n" + Dashes(63) +
            "\r\n"
            "|Address |Module      |Unit  |Class  |Procedure/Method   |Line|\r\n" +
            Dashes(63) + "\r\n" +
            "| Exception Thread: ID=200; Priority=0; Class=TWorker         |\r\n" + separator +
            "|00401234|Lumaro.exe  |Unit1 |TWorker|Execute            |42  |\r\n"
            "|7B012345|KERNEL32.dll|      |       |BaseThreadInitThunk|    |\r\n" +
            separator + "| Calling Thread: ID=100; Priority=2; Class=; [Main]          |\r\n" +
            separator + "|00402000|Lumaro.exe  |Unit1 |TForm1 |StartWorker        |17  |\r\n" +
            separator + "|" + std::string(61, ' ') + "|\r\n" +
            "| Running Thread: ID=100; Priority=2; Class=; [Main]          |\r\n" + separator +
            "|00403000|Lumaro.exe  |Lumaro|       |WinMain            |9   |\r\n" + Dashes(63) +
            "\r\n\r\n");
}

TEST_F(ReportTables, StackOptionsChooseTheFramesAndTheLineText) {
    // Without library frames the export goes; relative lines add the offset,
    // but a line 0 stays empty; a thread the list does not hold has "??".
    options.SetStackFlags(kfRelativeLines);
    rows[0].Line = 0;
    input.Threads.clear();
    const std::string text = CallStackSection(input);
    EXPECT_EQ(text.find("BaseThreadInitThunk"), std::string::npos);
    EXPECT_NE(text.find("|00401234|Lumaro.exe|Unit1 |TWorker|Execute         |     |\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("|00403000|Lumaro.exe|Lumaro|       |WinMain         |9[1] |\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("| Exception Thread: ID=200; Priority=??; Class= "), std::string::npos);

    // Only module-only frames: the head, and the closing line under it.
    for (TReportStackRow& row : rows)
        row.Kind = 1;
    // With no row shown, each width is its heading's: 8 + 6 + 4 + 5 + 16 + 4, plus 7 bars, gives
    // 50.
    const std::string dashes = Dashes(8 + 6 + 4 + 5 + 16 + 4 + 7);
    const std::string head = "Call Stack Information:\r\n" + dashes +
                             "\r\n|Address |Module|Unit|Class|Procedure/Method|Line|\r\n" + dashes +
                             "\r\n";
    // The closing dash line follows the heading's own, with no rows between them.
    EXPECT_EQ(CallStackSection(input), head + dashes + "\r\n\r\n");
    // No list at all reads the same.
    input.CallStack = nullptr;
    EXPECT_EQ(CallStackSection(input), head + dashes + "\r\n\r\n");
}

TEST_F(ReportTables, TheExceptionThreadIsTheFailingThreadEvenWhenItsFirstFrameIsHidden) {
    rows.erase(rows.begin()); // the failing thread starts with a module-only frame
    const std::string text = CallStackSection(input);
    EXPECT_NE(text.find("| Exception Thread: ID=200;"), std::string::npos) << text;
    // A list whose failing thread shows nothing names no thread after it so.
    rows[1].Kind = 1;
    // After the erase, rows[1] is the export, the failing thread's last shown frame, so making it
    // module-only too leaves thread 200 with no group.
    const std::string other = CallStackSection(input);
    EXPECT_EQ(other.find("Exception Thread"), std::string::npos) << other;
    EXPECT_NE(other.find("| Calling Thread: ID=100;"), std::string::npos) << other;
}

// A name may hold anything: line breaks in it would break the table, and four
// of them the log; they stay in their cell as spaces.
TEST_F(ReportTables, NamesWithLineBreaksStayInTheirCell) {
    rows[0].ProcedureName = "Exe\r\n\r\n\r\n\r\ncute";
    input.Threads[0].ClassName = "T\nWorker";
    const std::string text = CallStackSection(input);
    // Each of the eight CR and LF characters becomes one space: "Exe", 8 spaces and "cute" make 15
    // characters, padded to the column's 19.
    EXPECT_NE(text.find("|Exe        cute    |"), std::string::npos) << text;
    EXPECT_NE(text.find("Class=T Worker "), std::string::npos) << text;
    TLogFileText log;
    // Three CRLFs close the report as before, and none of the breaks in the names splits it.
    log.Load(text + "\r\n\r\n\r\n");
    EXPECT_EQ(log.Count(), 1u);
}

TEST_F(ReportTables, ModulesAreOneRowEachWithHandlesAsWideAsTheirColumn) {
    input.Modules = {
        {0x00400000, "Lumaro.exe", "Lumaro", "1.0.0.0", 123456, "2026-12-12 10:00:00", "C:\\app"},
        {0x7B000000, "KERNEL32.dll", "", "", 50000, "2026-01-01 00:00:00", "C:\\windows\\system32"},
    };
    // Widths are Handle 8, Name 12, Description 11 from its heading, Version 7, Size 6, Modified
    // 19 and Path 19 for the system folder; with 8 bars they make 90.
    EXPECT_EQ(ModulesSection(input),
              "Modules Information:\r\n" + Dashes(90) +
                  "\r\n"
                  "|Handle  |Name        |Description|Version|Size  |Modified           "
                  "|Path               |\r\n" +
                  Dashes(90) +
                  "\r\n"
                  "|00400000|Lumaro.exe  |Lumaro     |1.0.0.0|123456|2026-12-12 10:00:00"
                  "|C:\\app             |\r\n"
                  "|7B000000|KERNEL32.dll|           |       |50000 |2026-01-01 00:00:00"
                  "|C:\\windows\\system32|\r\n" +
                  Dashes(90) + "\r\n\r\n");

    options.SetText(84, "Module Handle");
    // A 13-character heading widens the handle column, and the handle is zero-padded to fill it.
    EXPECT_NE(ModulesSection(input).find("|0000000400000|Lumaro.exe"), std::string::npos);

    options.SetLogFlags(0);
    // With the log flags cleared, only the heading and a dash line of its own length, 20, remain.
    EXPECT_EQ(ModulesSection(input), "Modules Information:\r\n" + Dashes(20) + "\r\n\r\n");
}

TEST(ReportLayout, TheProcessorSectionHasFixedColumns) {
    TVantorModuleOptions options("Lumaro.exe", false);
    TReportCpu cpu;
    const std::string head = "Registers:\r\n-----------------------------\r\n";
    const std::string dumpHead =
        "Stack:               Memory Dump:\r\n------------------   " + Dashes(75) + "\r\n";
    EXPECT_EQ(CpuSection(options, cpu), head +
                                            "EAX: ????       EDI: ????    \r\n"
                                            "EBX: ????       ESI: ????    \r\n"
                                            "ECX: ????       ESP: ????    \r\n"
                                            "EDX: ????       EIP: ????    \r\n"
                                            "\r\n" +
                                            dumpHead);

    cpu.HasContext = true;
    cpu.Eax = 0xA;
    cpu.Ebx = 0xB;
    cpu.Ecx = 0xC;
    cpu.Edx = 0xD;
    cpu.Edi = 0xD1;
    cpu.Esi = 0x51;
    cpu.Esp = 0x0012FF00;
    cpu.Eip = 0x00401000;
    cpu.HasDump = true;
    cpu.StackPointer = 0x0012FF00;
    cpu.Address = 0x00401000;
    cpu.Stack[0] = 0x78;
    cpu.Stack[1] = 0x56;
    cpu.Stack[2] = 0x34;
    cpu.Stack[3] = 0x12;
    for (size_t i = 0; i < cpu.Code.size(); ++i)
        cpu.Code[i] = static_cast<uint8_t>(i);
    const std::string text = CpuSection(options, cpu);
    // Each register line is 31 bytes ("EAX: " and 8 digits, three spaces, "EDI: " and 8 digits,
    // CRLF), then 2 for the empty line.
    EXPECT_EQ(text.substr(0, head.size() + 4 * 31 + 2 + dumpHead.size()),
              head +
                  "EAX: 0000000A   EDI: 000000D1\r\n"
                  "EBX: 0000000B   ESI: 00000051\r\n"
                  "ECX: 0000000C   ESP: 0012FF00\r\n"
                  "EDX: 0000000D   EIP: 00401000\r\n"
                  "\r\n" +
                  dumpHead);
    const std::string dump = text.substr(head.size() + 4 * 31 + 2 + dumpHead.size());
    // Sixteen dump rows of 98 bytes: a 21-byte stack cell, a 10-byte code address, 16 hex bytes
    // and two spaces (49), then 16 characters and CRLF.
    ASSERT_EQ(dump.size(), 16u * 98);
    // Stack bytes 78 56 34 12 read as one little-endian value, 12345678; the stack column steps 4
    // bytes a row and the code column 16.
    EXPECT_EQ(dump.substr(0, 98),
              "0012FF00: 12345678   00401000: 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F  "
              "................\r\n");
    // Row 4 shows stack 0012FF00 + 16 and code 00401000 + 64; bytes 0x40 to 0x4F are printable and
    // appear as "@" to "O", others as ".".
    EXPECT_EQ(dump.substr(4 * 98, 98),
              "0012FF10: 00000000   00401040: 40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F  "
              "@ABCDEFGHIJKLMNO\r\n");
    // Row 15 is at 15 * 4 = 0x3C and 15 * 16 = 0xF0 past the starts, and bytes F0 to FF show as
    // dots.
    EXPECT_EQ(dump.substr(15 * 98, 31), "0012FF3C: 00000000   004010F0: ");
    EXPECT_EQ(dump.substr(15 * 98 + 80, 18), "................\r\n");

    options.SetLogFlags(0);
    EXPECT_EQ(CpuSection(options, cpu), "Registers:\r\n" + Dashes(10) + "\r\n\r\n");
}

TEST(ReportLayout, AWholeReportAndItsCustomSection) {
    TVantorModuleOptions options("Lumaro.exe", false);
    options.SetLogFlags(0); // no modules, no processor section
    TReportItems items;
    items.Bytes = {0, 0, 0, 0, 0};
    // Each value below goes at the index of its bit.
    for (int bit : {0, 5, 6, 7, 8, 9, 10, 14})
        items.Set(bit, true);
    options.SetReportItems(items);
    TReportInput input;
    input.Options = &options;
    input.ActiveControlsAllowed = false; // a console program: no form class
    input.Values[0] = "Sat, 12 Dec 2026 19:00:00 +0000";
    input.Values[5] = "Sat, 12 Dec 2026 19:05:00 +0000";
    input.Values[6] = "00401234";
    input.Values[7] = "Lumaro.exe";
    input.Values[8] = "EAccessViolation";
    input.Values[9] = "Access violation at address 00401234. Read of address 00000000.";
    input.Values[10] = "TForm1";
    input.Values[14] = "PC";
    const std::vector<TReportStackRow> none;
    input.CallStack = &none;

    // General holds the sections up to the call stack, Text the whole report and Cpu the processor
    // section alone.
    TReportText report = LayoutReport(input);
    // Dash lines follow each section's longest line: 49 for the Start Date line (6 + 10 + 2 + 31),
    // 78 for the Message line (15 + 63) and 14 for "  4.1 Name: PC". The form class is left out
    // though its bit and value are set, and Computer keeps number 4 with no section 3 shown.
    const std::string general =
        "VantorLog 5.0.5\r\n"
        "\r\n"
        "Application:\r\n" +
        Dashes(49) +
        "\r\n"
        "  1.1 Start Date: Sat, 12 Dec 2026 19:00:00 +0000\r\n"
        "\r\n"
        "Exception:\r\n" +
        Dashes(78) +
        "\r\n"
        "  2.1 Date   : Sat, 12 Dec 2026 19:05:00 +0000\r\n"
        "  2.2 Address: 00401234\r\n"
        "  2.3 Module : Lumaro.exe\r\n"
        "  2.4 Type   : EAccessViolation\r\n"
        "  2.5 Message: Access violation at address 00401234. Read of address 00000000.\r\n"
        "\r\n"
        "Computer:\r\n" +
        Dashes(14) +
        "\r\n"
        "  4.1 Name: PC\r\n"
        "\r\n";
    // With an empty list the call-stack table takes heading widths only, 50, and the modules and
    // processor sections keep only a heading and its dashes.
    const std::string rest = "Call Stack Information:\r\n" + Dashes(50) +
                             "\r\n|Address |Module|Unit|Class|Procedure/Method|Line|\r\n" +
                             Dashes(50) + "\r\n" + Dashes(50) +
                             "\r\n\r\n"
                             "Modules Information:\r\n" +
                             Dashes(20) +
                             "\r\n\r\n"
                             "Registers:\r\n" +
                             Dashes(10) + "\r\n\r\n";
    EXPECT_EQ(report.General, general);
    EXPECT_EQ(report.Text, general + rest);
    EXPECT_EQ(report.Cpu, "Registers:\r\n" + Dashes(10) + "\r\n\r\n");

    // The custom section goes after the general sections in both General and Text, ahead of the
    // call stack. Its dash line is 18, from the heading "Other Information:", longer than "  7.1 :
    // line one" at 16, and with an empty key its second line is indented 8.
    AddCustomSection(report, options, "line one\nline two");
    const std::string custom = "Other Information:\r\n" + Dashes(18) +
                               "\r\n"
                               "  7.1 : line one\r\n"
                               "        line two\r\n"
                               "\r\n";
    EXPECT_EQ(report.General, general + custom);
    EXPECT_EQ(report.Text, general + custom + rest);
    // An empty text adds nothing.
    AddCustomSection(report, options, "");
    EXPECT_EQ(report.Text, general + custom + rest);
}

} // namespace

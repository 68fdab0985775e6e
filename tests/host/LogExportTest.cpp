// The log's XML copy: stored reports, laid out as the report text writes them,
// read back into Log elements; any entry, however broken, gives a document a
// parser nobody here wrote accepts.
#include "report/content/LogExport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// clang-format off
// A report of this version: general sections (an empty value, a value of
// several lines with a quote, ": " and an empty line), the custom section, the
// exception thread, a running thread with its calling thread, a procedure named
// with a "|", two modules, the registers and a memory dump.
const std::string kReportA =
    "VantorLog 5.0.5\r\n"
    "\r\n"
    "Application:\r\n"
    "-------------------------------------------------------\r\n"
    "  1.1 Start Date      : Sat, 12 Dec 2026 10:15:00 +0100\r\n"
    "  1.2 Name/Description: Lumaro\r\n"
    "  1.3 Version Number  : 1.0.0.0\r\n"
    "  1.4 Parameters      : \r\n"
    "  1.5 Compilation Date: Fri, 11 Dec 2026 09:00:00 +0100\r\n"
    "\r\n"
    "Exception:\r\n"
    "----------------------------------------------\r\n"
    "  2.1 Date   : Sat, 12 Dec 2026 10:20:00 +0100\r\n"
    "  2.2 Address: 00401A2B\r\n"
    "  2.3 Module : Lumaro.exe\r\n"
    "  2.4 Type   : EConvertError\r\n"
    "  2.5 Message: Value \"abc\" is not a number.\r\n"
    "               .\r\n"
    "               Field:_Amount.\r\n"
    "\r\n"
    "Other Information:\r\n"
    "------------------\r\n"
    "  7.1 : Order 1234\r\n"
    "\r\n"
    "Call Stack Information:\r\n"
    "---------------------------------------------------------------\r\n"
    "|Address |Module      |Unit  |Class    |Procedure/Method|Line |\r\n"
    "---------------------------------------------------------------\r\n"
    "| Exception Thread: ID=1234; Priority=0; Class=; [Main]       |\r\n"
    "|-------------------------------------------------------------|\r\n"
    "|00401A2B|Lumaro.exe  |Main  |TMainForm|ButtonClick     |42[5]|\r\n"
    "|00402F10|Lumaro.exe  |Forms |TControl |Click           |     |\r\n"
    "|-------------------------------------------------------------|\r\n"
    "|                                                             |\r\n"
    "| Running Thread: ID=1300; Priority=2; Class=TWorker          |\r\n"
    "|-------------------------------------------------------------|\r\n"
    "|00403300|Lumaro.exe  |Worker|TFlags   |operator|       |17[0]|\r\n"
    "|7C80B729|kernel32.dll|      |         |BaseThreadStart |     |\r\n"
    "|-------------------------------------------------------------|\r\n"
    "| Calling Thread: ID=1234; Priority=0; Class=; [Main]         |\r\n"
    "|-------------------------------------------------------------|\r\n"
    "|00403100|Lumaro.exe  |Worker|TWorker  |Start           |9[1] |\r\n"
    "---------------------------------------------------------------\r\n"
    "\r\n"
    "Modules Information:\r\n"
    "------------------------------------------------------------------------------------------------------------------------\r\n"
    "|Handle  |Name        |Description                   |Version      |Size   |Modified           |Path                   |\r\n"
    "------------------------------------------------------------------------------------------------------------------------\r\n"
    "|00400000|Lumaro.exe  |Lumaro \"Pro\" editor           |1.0.0.0      |1048576|2026-12-11 09:00:00|C:\\Program Files\\Lumaro|\r\n"
    "|7C800000|kernel32.dll|Windows NT BASE API Client DLL|5.1.2600.5781|989696 |2009-03-21 14:06:58|C:\\WINDOWS\\system32    |\r\n"
    "------------------------------------------------------------------------------------------------------------------------\r\n"
    "\r\n"
    "Registers:\r\n"
    "-----------------------------\r\n"
    "EAX: 00000001   EDI: 0012F5A0\r\n"
    "EBX: 00000002   ESI: 00000003\r\n"
    "ECX: 00000004   ESP: 0012F5A0\r\n"
    "EDX: 00000005   EIP: 00401A2B\r\n"
    "\r\n"
    "Stack:               Memory Dump:\r\n"
    "------------------   ---------------------------------------------------------------------------\r\n"
    "0012F5A0: 00401000   00401A2B: 73 61 79 20 22 68 69 22 20 3C 26 3E 20 6F 6B 00  say \"hi\" <&> ok.\r\n"
    "0012F5A4: 00000001   00401A3B: 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90  ................\r\n"
    "0012F5A8: 00000002   00401A4B: 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90  ................\r\n"
    "0012F5AC: 00000003   00401A5B: 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90  ................\r\n"
    "0012F5B0: 00000004   00401A6B: 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90  ................\r\n"
    "0012F5B4: 00000005   00401A7B: 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90  ................\r\n"
    "0012F5B8: 00000006   00401A8B: 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90  ................\r\n"
    "0012F5BC: 00000007   00401A9B: 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90  ................\r\n"
    "0012F5C0: 00000008   00401AAB: 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90  ................\r\n"
    "0012F5C4: 00000009   00401ABB: 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90  ................\r\n"
    "0012F5C8: 0000000A   00401ACB: 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90  ................\r\n"
    "0012F5CC: 0000000B   00401ADB: 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90  ................\r\n"
    "0012F5D0: 0000000C   00401AEB: 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90  ................\r\n"
    "0012F5D4: 0000000D   00401AFB: 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90  ................\r\n"
    "0012F5D8: 0000000E   00401B0B: 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90  ................\r\n"
    "0012F5DC: 0000000F   00401B1B: 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90  ................\r\n";

// The exact XML expected for kReportA. Every general line becomes a Line with ID, Label and Value;
// the three-line message is joined with &#013;&#010;, its "." line comes back empty and its ":_"
// becomes ": ". Quotes and <&> turn into numeric references. A bracketed Line cell such as "42[5]"
// splits into Number 42 and Offset 5, and a blank cell gives two empty attributes. "[Main]" gives
// MainThread="True". The calling thread nests inside the running thread above it. The two
// side-by-side CPU columns split into Stack and MemoryDump lines. No line break follows "</Log>".
const std::string kExpectedA =
    "<Log Version=\"5.0.5\">\r\n"
    "  <General>\r\n"
    "    <Group ID=\"1\" Label=\"Application\">\r\n"
    "      <Line ID=\"1.1\" Label=\"Start Date\" Value=\"Sat, 12 Dec 2026 10:15:00 +0100\"/>\r\n"
    "      <Line ID=\"1.2\" Label=\"Name/Description\" Value=\"Lumaro\"/>\r\n"
    "      <Line ID=\"1.3\" Label=\"Version Number\" Value=\"1.0.0.0\"/>\r\n"
    "      <Line ID=\"1.4\" Label=\"Parameters\" Value=\"\"/>\r\n"
    "      <Line ID=\"1.5\" Label=\"Compilation Date\" Value=\"Fri, 11 Dec 2026 09:00:00 +0100\"/>\r\n"
    "    </Group>\r\n"
    "    <Group ID=\"2\" Label=\"Exception\">\r\n"
    "      <Line ID=\"2.1\" Label=\"Date\" Value=\"Sat, 12 Dec 2026 10:20:00 +0100\"/>\r\n"
    "      <Line ID=\"2.2\" Label=\"Address\" Value=\"00401A2B\"/>\r\n"
    "      <Line ID=\"2.3\" Label=\"Module\" Value=\"Lumaro.exe\"/>\r\n"
    "      <Line ID=\"2.4\" Label=\"Type\" Value=\"EConvertError\"/>\r\n"
    "      <Line ID=\"2.5\" Label=\"Message\" Value=\"Value &#034;abc&#034; is not a number.&#013;&#010;&#013;&#010;Field: Amount.\"/>\r\n"
    "    </Group>\r\n"
    "    <Group ID=\"7\" Label=\"Other Information\">\r\n"
    "      <Line ID=\"7.1\" Label=\"\" Value=\"Order 1234\"/>\r\n"
    "    </Group>\r\n"
    "  </General>\r\n"
    "  <CallStack>\r\n"
    "    <ExceptionThread ID=\"1234\" Priority=\"0\" Class=\"\" MainThread=\"True\">\r\n"
    "      <Line Address=\"00401A2B\" Module=\"Lumaro.exe\" Unit=\"Main\" Class=\"TMainForm\" Procedure=\"ButtonClick\" Number=\"42\" Offset=\"5\"/>\r\n"
    "      <Line Address=\"00402F10\" Module=\"Lumaro.exe\" Unit=\"Forms\" Class=\"TControl\" Procedure=\"Click\" Number=\"\" Offset=\"\"/>\r\n"
    "    </ExceptionThread>\r\n"
    "    <RunningThread ID=\"1300\" Priority=\"2\" Class=\"TWorker\" MainThread=\"False\">\r\n"
    "      <Line Address=\"00403300\" Module=\"Lumaro.exe\" Unit=\"Worker\" Class=\"TFlags\" Procedure=\"operator|\" Number=\"17\" Offset=\"0\"/>\r\n"
    "      <Line Address=\"7C80B729\" Module=\"kernel32.dll\" Unit=\"\" Class=\"\" Procedure=\"BaseThreadStart\" Number=\"\" Offset=\"\"/>\r\n"
    "      <CallingThread ID=\"1234\" Priority=\"0\" Class=\"\" MainThread=\"True\">\r\n"
    "        <Line Address=\"00403100\" Module=\"Lumaro.exe\" Unit=\"Worker\" Class=\"TWorker\" Procedure=\"Start\" Number=\"9\" Offset=\"1\"/>\r\n"
    "      </CallingThread>\r\n"
    "    </RunningThread>\r\n"
    "  </CallStack>\r\n"
    "  <Modules>\r\n"
    "    <Module Handle=\"00400000\" Name=\"Lumaro.exe\" Description=\"Lumaro &#034;Pro&#034; editor\" Version=\"1.0.0.0\" Size=\"1048576\" Modified=\"2026-12-11 09:00:00\" Path=\"C:\\Program Files\\Lumaro\"/>\r\n"
    "    <Module Handle=\"7C800000\" Name=\"kernel32.dll\" Description=\"Windows NT BASE API Client DLL\" Version=\"5.1.2600.5781\" Size=\"989696\" Modified=\"2009-03-21 14:06:58\" Path=\"C:\\WINDOWS\\system32\"/>\r\n"
    "  </Modules>\r\n"
    "  <CPU>\r\n"
    "    <Registers EAX=\"00000001\" EBX=\"00000002\" ECX=\"00000004\" EDX=\"00000005\" EDI=\"0012F5A0\" ESI=\"00000003\" ESP=\"0012F5A0\" EIP=\"00401A2B\"/>\r\n"
    "    <Stack>\r\n"
    "      <Line Address=\"0012F5A0\" Value=\"00401000\"/>\r\n"
    "      <Line Address=\"0012F5A4\" Value=\"00000001\"/>\r\n"
    "      <Line Address=\"0012F5A8\" Value=\"00000002\"/>\r\n"
    "      <Line Address=\"0012F5AC\" Value=\"00000003\"/>\r\n"
    "      <Line Address=\"0012F5B0\" Value=\"00000004\"/>\r\n"
    "      <Line Address=\"0012F5B4\" Value=\"00000005\"/>\r\n"
    "      <Line Address=\"0012F5B8\" Value=\"00000006\"/>\r\n"
    "      <Line Address=\"0012F5BC\" Value=\"00000007\"/>\r\n"
    "      <Line Address=\"0012F5C0\" Value=\"00000008\"/>\r\n"
    "      <Line Address=\"0012F5C4\" Value=\"00000009\"/>\r\n"
    "      <Line Address=\"0012F5C8\" Value=\"0000000A\"/>\r\n"
    "      <Line Address=\"0012F5CC\" Value=\"0000000B\"/>\r\n"
    "      <Line Address=\"0012F5D0\" Value=\"0000000C\"/>\r\n"
    "      <Line Address=\"0012F5D4\" Value=\"0000000D\"/>\r\n"
    "      <Line Address=\"0012F5D8\" Value=\"0000000E\"/>\r\n"
    "      <Line Address=\"0012F5DC\" Value=\"0000000F\"/>\r\n"
    "    </Stack>\r\n"
    "    <MemoryDump>\r\n"
    "      <Line Address=\"00401A2B\" Bytes=\"73 61 79 20 22 68 69 22 20 3C 26 3E 20 6F 6B 00\" Chars=\"say &#034;hi&#034; &#060;&#038;&#062; ok.\"/>\r\n"
    "      <Line Address=\"00401A3B\" Bytes=\"90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90\" Chars=\"................\"/>\r\n"
    "      <Line Address=\"00401A4B\" Bytes=\"90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90\" Chars=\"................\"/>\r\n"
    "      <Line Address=\"00401A5B\" Bytes=\"90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90\" Chars=\"................\"/>\r\n"
    "      <Line Address=\"00401A6B\" Bytes=\"90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90\" Chars=\"................\"/>\r\n"
    "      <Line Address=\"00401A7B\" Bytes=\"90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90\" Chars=\"................\"/>\r\n"
    "      <Line Address=\"00401A8B\" Bytes=\"90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90\" Chars=\"................\"/>\r\n"
    "      <Line Address=\"00401A9B\" Bytes=\"90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90\" Chars=\"................\"/>\r\n"
    "      <Line Address=\"00401AAB\" Bytes=\"90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90\" Chars=\"................\"/>\r\n"
    "      <Line Address=\"00401ABB\" Bytes=\"90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90\" Chars=\"................\"/>\r\n"
    "      <Line Address=\"00401ACB\" Bytes=\"90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90\" Chars=\"................\"/>\r\n"
    "      <Line Address=\"00401ADB\" Bytes=\"90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90\" Chars=\"................\"/>\r\n"
    "      <Line Address=\"00401AEB\" Bytes=\"90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90\" Chars=\"................\"/>\r\n"
    "      <Line Address=\"00401AFB\" Bytes=\"90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90\" Chars=\"................\"/>\r\n"
    "      <Line Address=\"00401B0B\" Bytes=\"90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90\" Chars=\"................\"/>\r\n"
    "      <Line Address=\"00401B1B\" Bytes=\"90 90 90 90 90 90 90 90 90 90 90 90 90 90 90 90\" Chars=\"................\"/>\r\n"
    "    </MemoryDump>\r\n"
    "  </CPU>\r\n"
    "</Log>";

// A report older than 5.0.0: no thread rows, modules without their file time,
// no register context and no dump, the steps to reproduce in a section after
// the CPU's. Its message has a further line that ends with ":".
const std::string kReportB =
    "VantorLog 4.2.1\r\n"
    "\r\n"
    "Application:\r\n"
    "----------------------------------------------------\r\n"
    "  1.1 Start Date    : Mon, 3 Mar 2025 08:00:00 +0100\r\n"
    "  1.3 Version Number: 0.9.0.0\r\n"
    "\r\n"
    "Exception:\r\n"
    "------------------------------\r\n"
    "  2.4 Type   : EImportError\r\n"
    "  2.5 Message: Import failed.\r\n"
    "               Missing fields:\r\n"
    "               Amount.\r\n"
    "\r\n"
    "Call Stack Information:\r\n"
    "------------------------------------------------------------\r\n"
    "|Address |Module    |Unit  |Class    |Procedure/Method|Line|\r\n"
    "------------------------------------------------------------\r\n"
    "|00401A2B|Lumaro.exe|Import|TImporter|Run             |88  |\r\n"
    "|00401000|Lumaro.exe|Lumaro|         |Lumaro          |    |\r\n"
    "------------------------------------------------------------\r\n"
    "\r\n"
    "Modules Information:\r\n"
    "----------------------------------------------------------\r\n"
    "|Handle  |Name      |Description|Version|Size  |Path     |\r\n"
    "----------------------------------------------------------\r\n"
    "|00400000|Lumaro.exe|Lumaro     |0.9.0.0|524288|C:\\Lumaro|\r\n"
    "----------------------------------------------------------\r\n"
    "\r\n"
    "Registers:\r\n"
    "-----------------------------\r\n"
    "EAX: ????       EDI: ????    \r\n"
    "EBX: ????       ESI: ????    \r\n"
    "ECX: ????       ESP: ????    \r\n"
    "EDX: ????       EIP: ????    \r\n"
    "\r\n"
    "Stack:               Memory Dump:\r\n"
    "------------------   ---------------------------------------------------------------------------\r\n"
    "\r\n"
    "Request:\r\n"
    "--------\r\n"
    "Open the order form.\r\n"
    "Type abc as the amount.\r\n";

const std::string kExpectedB =
    "<Log Version=\"4.2.1\">\r\n"
    "  <General>\r\n"
    "    <Group ID=\"1\" Label=\"Application\">\r\n"
    "      <Line ID=\"1.1\" Label=\"Start Date\" Value=\"Mon, 3 Mar 2025 08:00:00 +0100\"/>\r\n"
    "      <Line ID=\"1.3\" Label=\"Version Number\" Value=\"0.9.0.0\"/>\r\n"
    "    </Group>\r\n"
    "    <Group ID=\"2\" Label=\"Exception\">\r\n"
    "      <Line ID=\"2.4\" Label=\"Type\" Value=\"EImportError\"/>\r\n"
    "      <Line ID=\"2.5\" Label=\"Message\" Value=\"Import failed.&#013;&#010;Missing fields:&#013;&#010;Amount.\"/>\r\n"
    "    </Group>\r\n"
    "  </General>\r\n"
    "  <CallStack>\r\n"
    "    <ExceptionThread>\r\n"
    "      <Line Address=\"00401A2B\" Module=\"Lumaro.exe\" Unit=\"Import\" Class=\"TImporter\" Procedure=\"Run\" Number=\"88\" Offset=\"\"/>\r\n"
    "      <Line Address=\"00401000\" Module=\"Lumaro.exe\" Unit=\"Lumaro\" Class=\"\" Procedure=\"Lumaro\" Number=\"\" Offset=\"\"/>\r\n"
    "    </ExceptionThread>\r\n"
    "  </CallStack>\r\n"
    "  <Modules>\r\n"
    "    <Module Handle=\"00400000\" Name=\"Lumaro.exe\" Description=\"Lumaro\" Version=\"0.9.0.0\" Size=\"524288\" Path=\"C:\\Lumaro\"/>\r\n"
    "  </Modules>\r\n"
    "  <CPU>\r\n"
    "    <Registers/>\r\n"
    "    <Stack/>\r\n"
    "    <MemoryDump/>\r\n"
    "  </CPU>\r\n"
    "  <HoToReproduce Text=\"Open the order form.&#013;&#010;Type abc as the amount.\"/>\r\n"
    "</Log>";

// A report without its modules and CPU sections, with an empty exception
// message (written ".").
std::string ReportC(const std::string& version) {
    // Only the first operator+ works on a std::string. The string literals that follow are
    // adjacent, so they merge into one literal before being appended. The version is a parameter
    // so the same body can be read as 5.0.5, 5.0.6 or 10.0.0. The Modules section holds only its
    // dashes and the Registers section nothing. The text ends without kReportEnd, so each caller
    // adds that itself or not.
    return "VantorLog " + version + "\r\n"
    "\r\n"
    "Exception:\r\n"
    "----------------\r\n"
    "  2.5 Message: .\r\n"
    "\r\n"
    "Call Stack Information:\r\n"
    "----------------------------------------------------------\r\n"
    "|Address |Module    |Unit|Class    |Procedure/Method|Line|\r\n"
    "----------------------------------------------------------\r\n"
    "| Exception Thread: ID=1234; Priority=0; Class=; [Main]  |\r\n"
    "|--------------------------------------------------------|\r\n"
    "|00401A2B|Lumaro.exe|Main|TMainForm|ButtonClick     |42  |\r\n"
    "----------------------------------------------------------\r\n"
    "\r\n"
    "Modules Information:\r\n"
    "---------------------\r\n"
    "\r\n"
    "Registers:\r\n"
    "-----------\r\n"
    "\r\n";
}
// clang-format on

TEST(LogExport, WritesAReportAsALogElement) {
    // The whole output is compared, so any change in indentation, attribute order, escaping or
    // line ends fails here. A lone Log element starts at column zero with children two spaces in.
    EXPECT_EQ(LogToXML(kReportA + kReportEnd), kExpectedA);
}

// Same exact comparison, for the pre-5.0.0 layout: no thread rows, a Line column without offsets,
// and a trailing section after the CPU text.
TEST(LogExport, ReadsAReportOlderThan500) {
    EXPECT_EQ(LogToXML(kReportB + kReportEnd), kExpectedB);
}

// ExportXML wraps each stored report's Log element in one Doc element, indenting it two more
// spaces than LogToXML does. Reports appear in the order they were added: 5.0.5 before 5.0.6 here.
// An empty log still yields an opening and closing Doc, each followed by CR LF.
TEST(LogExport, WritesTheLogAsOneDocumentOldestFirst) {
    // Name labels a failure, Reports are the texts added to the log in order, and Document is the
    // exact expected output.
    struct TCase {
        const char* Name;
        std::vector<std::string> Reports;
        std::string Document;
    } cases[] = {
        {"no reports", {}, "<Doc>\r\n</Doc>\r\n"},
        {"reports without modules and CPU sections: an empty Modules element, no CPU",
         {ReportC("5.0.5"), ReportC("5.0.6")},
         "<Doc>\r\n"
         "  <Log Version=\"5.0.5\">\r\n"
         "    <General>\r\n"
         "      <Group ID=\"2\" Label=\"Exception\">\r\n"
         "        <Line ID=\"2.5\" Label=\"Message\" Value=\".\"/>\r\n"
         "      </Group>\r\n"
         "    </General>\r\n"
         "    <CallStack>\r\n"
         "      <ExceptionThread ID=\"1234\" Priority=\"0\" Class=\"\" MainThread=\"True\">\r\n"
         "        <Line Address=\"00401A2B\" Module=\"Lumaro.exe\" Unit=\"Main\" "
         "Class=\"TMainForm\" Procedure=\"ButtonClick\" Number=\"42\" Offset=\"\"/>\r\n"
         "      </ExceptionThread>\r\n"
         "    </CallStack>\r\n"
         "    <Modules/>\r\n"
         "  </Log>\r\n"
         "  <Log Version=\"5.0.6\">\r\n"
         "    <General>\r\n"
         "      <Group ID=\"2\" Label=\"Exception\">\r\n"
         "        <Line ID=\"2.5\" Label=\"Message\" Value=\".\"/>\r\n"
         "      </Group>\r\n"
         "    </General>\r\n"
         "    <CallStack>\r\n"
         "      <ExceptionThread ID=\"1234\" Priority=\"0\" Class=\"\" MainThread=\"True\">\r\n"
         "        <Line Address=\"00401A2B\" Module=\"Lumaro.exe\" Unit=\"Main\" "
         "Class=\"TMainForm\" Procedure=\"ButtonClick\" Number=\"42\" Offset=\"\"/>\r\n"
         "      </ExceptionThread>\r\n"
         "    </CallStack>\r\n"
         "    <Modules/>\r\n"
         "  </Log>\r\n"
         "</Doc>\r\n"},
    };
    // Each case builds a fresh log, so no entries carry over between cases.
    for (const TCase& c : cases) {
        TLogFileText log;
        for (const std::string& report : c.Reports)
            log.Add(report, 10);
        // The full document is compared, and the case name is streamed into the failure message.
        EXPECT_EQ(ExportXML(log), c.Document) << c.Name;
    }
}

// A stored report with the general sections, call-stack rows and CPU text
// given, around a call stack of one exception thread.
std::string Report(const std::string& general, const std::string& rows, const std::string& cpu) {
    // 58 dashes is the width of the header row below: 10 + 11 + 5 + 10 + 17 + 5 characters,
    // counting each column's closing "|".
    const std::string dashes(58, '-');
    // The report is put together in this order: the version line and a blank line; the general
    // text, which should end in CR LF; a blank line; the call-stack table built from rows; an
    // empty Modules section; the CPU text; and kReportEnd. Only general, rows and cpu vary between
    // cases.
    return "VantorLog 5.0.5\r\n\r\n" + general +
           "\r\n"
           "Call Stack Information:\r\n" +
           dashes +
           "\r\n"
           "|Address |Module    |Unit|Class    |Procedure/Method|Line|\r\n" +
           dashes + "\r\n" + rows + dashes +
           "\r\n\r\n"
           "Modules Information:\r\n"
           "---------------------\r\n"
           "\r\n" +
           cpu + kReportEnd;
}

const std::string kThreadRow = "| Exception Thread: ID=1234; Priority=0; Class=; [Main]  |\r\n"
                               "|--------------------------------------------------------|\r\n"
                               "|00401A2B|Lumaro.exe|Main|TMainForm|ButtonClick     |42  |\r\n";

// Each case checks only the substrings it names, so a case pins one layout quirk without restating
// the whole document. Several quirks are covered. A missing space after ":" still gives an empty
// value. A multi-line value drops its leading and trailing "." lines. A one-line value keeps "."
// and ":_" as written. Version 10 compares above 5.0.0, so the new thread layout is used and no
// HoToReproduce appears. A second Calling Thread row closes the first and becomes its sibling,
// never a child.
TEST(LogExport, ReadsItemsThreadsAndColumnsWhereTheLayoutIsBent) {
    // Entry is the text handed to LogToXML. Present lists substrings that must appear in the
    // output, and Absent lists ones that must not.
    struct TCase {
        const char* Name;
        std::string Entry;
        std::vector<std::string> Present, Absent;
    } cases[] = {
        {"an empty value whose trailing space is gone",
         Report("Application:\r\n"
                "----------------------------\r\n"
                "  1.4 Parameters:\r\n"
                "  1.5 Compilation Date: Fri\r\n",
                kThreadRow, ""),
         {"<Line ID=\"1.4\" Label=\"Parameters\" Value=\"\"/>",
          "<Line ID=\"1.5\" Label=\"Compilation Date\" Value=\"Fri\"/>"},
         {}},
        {"a value of several lines opening and closing with an empty line",
         Report("Exception:\r\n"
                "----------------------------\r\n"
                "  2.5 Message: .\r\n"
                "               First:_one.\r\n"
                "               .\r\n"
                "  2.6 Next   : x\r\n",
                kThreadRow, ""),
         {"<Line ID=\"2.5\" Label=\"Message\" Value=\"First: one.\"/>",
          "<Line ID=\"2.6\" Label=\"Next\" Value=\"x\"/>"},
         {}},
        {"a one-line value is taken as written",
         Report("Exception:\r\n"
                "----------------------\r\n"
                "  2.4 Type   : .\r\n"
                "  2.5 Message: a:_b: c\r\n",
                kThreadRow, ""),
         {"Value=\".\"", "Value=\"a:_b: c\""},
         {}},
        {"a report of version 10 is no older than 5.0.0",
         ReportC("10.0.0") + kReportEnd,
         {"<ExceptionThread ID=\"1234\""},
         {"<ExceptionThread>", "HoToReproduce"}},
        {"a creation stack's thread is a calling thread of the thread above, one level deep",
         Report("",
                kThreadRow + "|--------------------------------------------------------|\r\n"
                             "| Calling Thread: ID=7; Priority=0; Class=TWorker        |\r\n"
                             "|--------------------------------------------------------|\r\n"
                             "|00403100|Lumaro.exe|Work|TWorker  |Start           |9   |\r\n"
                             "|--------------------------------------------------------|\r\n"
                             "| Calling Thread: ID=8; Priority=0; Class=TWorker        |\r\n"
                             "|--------------------------------------------------------|\r\n"
                             "|00403100|Lumaro.exe|Work|TWorker  |Start           |9   |\r\n",
                ""),
         {"      </CallingThread>\r\n"
          "      <CallingThread ID=\"8\" Priority=\"0\" Class=\"TWorker\" "
          "MainThread=\"False\">\r\n"},
         {"        <CallingThread"}},
        {"register and dump lines cut short give shorter values",
         Report("", kThreadRow,
                "Registers:\r\n"
                "-----------------------------\r\n"
                "EAX: 0012\r\n"
                "EBX: 00000002   ESI: 0000\r\n"
                "ECX: ????       ESP: ????\r\n"
                "EDX: 5\r\n"
                "\r\n"
                "Stack:               Memory Dump:\r\n"
                "------------------   ------------------------\r\n"
                "0012F5A0: 0040\r\n"
                "0012F5A4: 00000001   00401A3B: 90 90\r\n"),
         {"<Registers EAX=\"0012\" EBX=\"00000002\" EDX=\"5\" EDI=\"\" ESI=\"0000\" EIP=\"\"/>",
          "<Line Address=\"0012F5A0\" Value=\"0040\"/>",
          "<Line Address=\"\" Bytes=\"\" Chars=\"\"/>",
          "<Line Address=\"00401A3B\" Bytes=\"90 90\" Chars=\"\"/>"},
         {}},
        {"a text without a table: the elements, empty",
         "VantorLog 5.0.5\r\n\r\nApplication:\r\n-----\r\n  1.1 Start Date: x\r\n\r\n\r\n",
         {"<Log Version=\"5.0.5\">\r\n  <General/>\r\n  <CallStack/>\r\n  <Modules/>\r\n</Log>"},
         {}},
    };
    // The output is checked for each substring, and the whole XML is printed when a check fails,
    // so the layout can be read directly.
    for (const TCase& c : cases) {
        const std::string xml = LogToXML(c.Entry);
        for (const std::string& text : c.Present)
            EXPECT_NE(xml.find(text), std::string::npos) << c.Name << ": no " << text << "\n"
                                                         << xml;
        // Absent texts guard against wrong nesting or an old-format fallback; an indented
        // "<CallingThread" would mean the second calling thread was nested one level deeper.
        for (const std::string& text : c.Absent)
            EXPECT_EQ(xml.find(text), std::string::npos) << c.Name << ": " << text << "\n" << xml;
    }
}

// Two kinds of input go in: every prefix of a full report, each checked for a complete Log
// element; then one log of hostile and truncated entries, which xmllint must accept as a single
// document.
TEST(LogExport, AnyEntryGivesAWellFormedDocument) {
    // Every cut of a whole report: each part found or not, nothing read past
    // the text (the sanitizers watch), a whole Log element each time.
    const std::string whole = kReportA + kReportEnd;
    // n runs up to whole.size() inclusive, so both the empty text and the complete report are
    // tried.
    for (size_t n = 0; n <= whole.size(); ++n) {
        const std::string xml = LogToXML(whole.substr(0, n));
        // This assertion runs first and stops the test on failure. That guarantees the output has
        // at least 14 characters, so the next line's xml.size() - 8 cannot wrap around.
        ASSERT_EQ(xml.compare(0, 14, "<Log Version=\""), 0) << n;
        ASSERT_EQ(xml.compare(xml.size() - 8, 8, "\r\n</Log>"), 0) << n;
    }

    // All 256 byte values, including NUL, control bytes and bytes that are not valid UTF-8, so
    // every character must be escaped or dropped in a way the parser accepts.
    std::string every;
    for (int b = 0; b < 256; ++b)
        every += static_cast<char>(b);
    // Thread rows by the hundred: the document stays shallow (a parser stops
    // at some depth).
    std::string threads = "Call Stack Information:\r\n-----\r\n|Address|\r\n-----\r\n";
    // 300 calling threads, each with one row. Calling threads are siblings one level deep, as the
    // previous test shows, so this tests width rather than depth.
    for (int i = 0; i < 300; ++i)
        threads += "| Calling Thread: ID=" + std::to_string(i) + "|\r\n|00401000|a|b|c|d|1|\r\n";
    // The entries cover: raw bytes; a version field full of markup characters including "]]>"; a
    // skeleton of dashes, pipes and colons with no header; the one-part old version "4"; the
    // thread flood ending in a cut register line; kReportB followed by DEL, 0x80 and a comment
    // opener; and a full report pushed off its start by a leading NUL.
    const std::string entries[] = {
        every,
        "VantorLog \"<&>'\x01\xFF]]>\r\n\r\n" + every + "\r\n-\r\n|" + every,
        "-\r\n|:\r\n-EAX\r\n\r\n-\r\n\r\n|\r\n\r\n-\r\n|:\r\n-\r\n|-\r\n\r\n:\r\n-",
        "VantorLog 4\r\n-\r\n|\r\n-\r\n|\r\n-\r\n|:\r\n-:\r\n-:\r\n-\r\n" + every,
        "VantorLog 5.0.5\r\n\r\n" + threads + "-\r\n\r\nRegisters:\r\n-\r\nEAX" + every,
        kReportB + "\x7F\x80<!--",
        std::string(1, '\0') + kReportA,
    };
    // All entries share one log, so ExportXML must produce a single Doc in which every broken
    // entry still closes properly.
    TLogFileText log;
    for (const std::string& entry : entries)
        log.Add(entry, 100);
    // With a step of 61, roughly whole.size() / 61 prefixes are added, each cut at a different
    // point inside the report.
    for (size_t n = 0; n < whole.size(); n += 61)
        log.Add(whole.substr(0, n), 100);
    const std::string document = ExportXML(log);
    // TempDir keeps the file out of the working directory. The fixed file name means two runs of
    // this test in parallel would use the same path.
    const std::string file = ::testing::TempDir() + "log-export-test.xml";
    {
        // Binary mode writes the CR LF pairs as they are, with no text-mode newline translation.
        // The enclosing block closes and flushes the stream before xmllint reads the file.
        std::ofstream out(file, std::ios::binary);
        out << document;
    }
    // The path is quoted so a temporary directory with spaces still works. --noout only parses,
    // and xmllint exits with 0 only when the document is well-formed. If xmllint is not on PATH,
    // the command fails and so does this check.
    const std::string command = "xmllint --noout \"" + file + "\"";
    EXPECT_EQ(std::system(command.c_str()), 0) << "xmllint refused " << file;
    // EXPECT_EQ does not stop the test, so the file is removed whether or not xmllint accepted it.
    std::remove(file.c_str());
}

} // namespace

// The log's XML copy: stored reports read back through the report text's
// layout, one Log element a report. Portable: the caller reads and writes the
// files.
#pragma once

#include "report/content/LogFileText.h"
#include "report/content/XmlBuilder.h"

#include <string>

// One stored report (an entry of the log) as a Log element: its general
// sections, call stacks, modules, the CPU state when there is one, and for
// reports before 5.0.0 the steps to reproduce. A part that cannot be found
// gives an element without children (the CPU and the steps none). Lines end
// with CR LF, all but the last ("</Log>"). Any text gives well-formed XML.
std::string LogToXML(const std::string& entry, TCodePointOf codePointOf = Latin1CodePoint);

// The whole log: "<Doc>", the Log elements oldest first, each two spaces further
// in, and "</Doc>"; every line ends with CR LF. No XML declaration: the text is
// ASCII, every other character a reference.
std::string ExportXML(const TLogFileText& log, TCodePointOf codePointOf = Latin1CodePoint);

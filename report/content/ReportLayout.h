// The report text: banner, the general sections, the call stacks of the
// reported threads, the modules and the processor state, laid out from facts
// the caller gathered. Portable: it only formats, so every character of the
// layout is tested natively.
#pragma once

#include "report/config/VantorLogOptions.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// The first line of every report.
extern const char kReportBanner[]; // "VantorLog 5.0.5\r\n\r\n"

// A value as an item line holds it. One line stays as it is; a value of several
// lines (CR LF, a lone CR or a lone LF each end one) has every ": " as ":_", an
// empty line as ".", and each further line after a line break and one space,
// so that no value can end a report early or forge an item line.
std::string ItemValueText(const std::string& value);

// The builder of key-value sections: numbered headers and items, rendered with
// the ": " of each section in one column under a dashes line as wide as the
// section.
class TLogItem {
public:
    // firstSection: the number of the first section minus one.
    explicit TLogItem(int firstSection) : section_(firstSection) {}
    void AddHeader(const std::string& caption);
    // A hidden item keeps its number: the items after it are numbered as always.
    void AddItem(const std::string& caption, const std::string& value, bool shown);
    // Sections with no item shown are left out; each line ends with CR LF.
    std::string Render() const;

private:
    std::string text_;
    int section_;
    int item_ = 0;
};

// One call-stack entry, as the call-stack builder resolved it.
struct TReportStackRow {
    uint8_t Kind = 0; // 0 not resolved, 1 module only, 2 export, 3 export with unit, 4 line
    uint32_t ThreadID = 0;
    bool Running = false; // on the thread's live stack, not a creation stack
    uint32_t Address = 0;
    std::string ModuleName; // without folder
    std::string UnitName, ClassName, ProcedureName;
    int32_t Line = 0;
    int32_t LineOffset = 0;
    uint8_t ModuleKind = 0;     // of its module: 1 program, 2 runtime package, 3 library
    double CompilationDate = 0; // of its module's debug data, for the development tool
};

// What a thread row says of a thread of the report.
struct TReportThread {
    uint32_t ThreadID = 0;
    std::string PriorityText; // "??" for a thread the list does not hold
    std::string ClassName;    // of its thread object, when it runs one
};

struct TReportModuleRow {
    uint32_t Handle = 0;
    std::string Name, Description, Version;
    uint32_t Size = 0;
    std::string Modified; // "yyyy-mm-dd hh:nn:ss"
    std::string Path;     // folder without its trailing "\" (a drive root keeps it)
};

struct TReportCpu {
    bool HasContext = false;
    uint32_t Eax = 0, Ebx = 0, Ecx = 0, Edx = 0, Edi = 0, Esi = 0, Esp = 0, Eip = 0;
    // The dump needs both: 64 bytes at the stack pointer, 256 at the address.
    bool HasDump = false;
    uint32_t StackPointer = 0, Address = 0;
    std::array<uint8_t, 64> Stack{};
    std::array<uint8_t, 256> Code{};
};

struct TReportInput {
    const TVantorModuleOptions* Options = nullptr; // captions and flags
    // The general items by their bit in ReportItems, "Start Date" to "DHCP".
    std::array<std::string, kReportItemCount> Values;
    // Active controls are shown by windowed programs only.
    bool ActiveControlsAllowed = true;
    const std::vector<TReportStackRow>* CallStack = nullptr; // none: no list
    std::vector<TReportThread> Threads;
    uint32_t MainThreadID = 0;
    uint32_t FailingThreadID = 0; // its own walk is the "Exception Thread"
    std::vector<TReportModuleRow> Modules;
    TReportCpu Cpu;
};

struct TReportText {
    std::string Text;    // the whole report
    std::string General; // banner and general sections (and the custom section)
    std::string Cpu;     // the processor section by itself
};

TReportText LayoutReport(const TReportInput& input);
// The program's own text as section 7, right after the general sections.
void AddCustomSection(TReportText& report, const TVantorModuleOptions& options,
                      const std::string& customText);

std::string CallStackSection(const TReportInput& input);
std::string ModulesSection(const TReportInput& input);
std::string CpuSection(const TVantorModuleOptions& options, const TReportCpu& cpu);

// What the thread of a group is called: the failing thread's own walk, when
// it comes first, is the exception thread (69); else running (70) or calling
// (71). failingThreadID 0: the thread of the list's first entry.
int ThreadCaption(const std::vector<TReportStackRow>& rows, const TReportStackRow& groupStart,
                  bool firstGroup, uint32_t failingThreadID);
// The report's facts of a thread; priority "??" and no class when the report's
// list of threads does not hold it.
TReportThread ReportThreadOf(const std::vector<TReportThread>& threads, uint32_t threadID);

// "yyyy-mm-dd hh:nn:ss".
std::string ModuleDateText(int year, int month, int day, int hour, int minute, int second);

// Caption indexes of the general sections and of the items by bit.
extern const std::array<int, 6> kSectionCaptions;
extern const std::array<int, kReportItemCount> kItemCaptions;

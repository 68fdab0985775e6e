/*
 * Lays out the text of a report from an already gathered TReportInput. LayoutReport feeds the six
 * general sections into a TLogItem, which collects numbered "caption: value" lines, and Render
 * then aligns them; the call stack and module tables size every column from their widest cell, and
 * the CPU section prints registers and dumps in fixed columns. TReportText keeps General as the
 * head of Text, which AddCustomSection relies on when it inserts its section behind it.
 * ThreadCaption and ReportThreadOf pick the caption and facts of each thread group in the stack
 * table.
 */
#include "report/content/ReportLayout.h"

#include "framework/SysUtils.h"
#include "report/content/LogFileText.h"
#include "report/intercept/ReportTextConversions.h"

#include <algorithm>
#include <cstdio>

const char kReportBanner[] = "VantorLog 5.0.5\r\n\r\n";

const std::array<int, 6> kSectionCaptions = {22, 28, 34, 39, 49, 54};
const std::array<int, kReportItemCount> kItemCaptions = {
    23, 24, 25, 26, 27,                 // Application
    29, 30, 31, 32, 33,                 // Exception
    35, 36, 37, 38,                     // Active Controls
    40, 41, 42, 43, 44, 45, 46, 47, 48, // Computer
    50, 51, 52, 53,                     // Operating System
    55, 56, 57, 58, 59, 60,             // Network
};

namespace {

// The items of each general section, by bit.
constexpr std::array<int, 7> kSectionFirstBit = {0, 5, 10, 14, 23, 27, kReportItemCount};
constexpr int kActiveControlsSection = 2;

// A table cell: one line of at most 1024 characters, whatever a name holds,
// so that no row breaks the table or the log around it.
std::string Cell(const std::string& text) {
    // Bytes of 128 and above are left as they are, since the test is made on the unsigned value.
    std::string cell = text.substr(0, 1024);
    for (char& c : cell)
        if (static_cast<unsigned char>(c) < 32)
            c = ' ';
    return cell;
}

std::string Padded(const std::string& text, size_t width) {
    // Text already at or past the width is returned whole, so a cell never gets cut to fit.
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// "|a|b|c|" with each value padded to its column.
std::string TableRow(const std::vector<std::string>& values, const std::vector<size_t>& widths) {
    std::string row = "|";
    // widths must have at least as many entries as values.
    for (size_t i = 0; i < values.size(); ++i)
        row += Padded(values[i], widths[i]) + "|";
    return row;
}

// Upper-case hexadecimal, zero-padded to digits.
std::string HexDigits(uint32_t value, size_t digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
    std::string hex = text;
    // Only pads: a value with more digits than asked keeps them all.
    if (hex.size() < digits)
        hex.insert(0, digits - hex.size(), '0');
    return hex;
}

// A section the options do not want: its caption and a short dashes line.
std::string OmittedSection(const std::string& caption) {
    // The dashes run one past the caption to cover the ":".
    return caption + ":\r\n" + std::string(caption.size() + 1, '-') + "\r\n\r\n";
}

} // namespace

std::string ItemValueText(const std::string& value) {
    const std::vector<std::string> lines = WrittenValueLines(value);
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i)
        text += (i == 0 ? "" : "\r\n ") + lines[i];
    return text;
}

void TLogItem::AddHeader(const std::string& caption) {
    ++section_;
    item_ = 0;
    // The empty line between sections is what Render uses to split them.
    if (!text_.empty())
        text_ += "\r\n\r\n";
    // The single "-" holds the place of the dashes line, which Render later rewrites to the
    // section's width.
    text_ += caption + ":\r\n-";
}

void TLogItem::AddItem(const std::string& caption, const std::string& value, bool shown) {
    // Counted even for hidden items, so numbering keeps gaps: with item 2 hidden the section shows
    // 1 and 3.
    ++item_;
    if (shown)
        text_ += "\r\n  " + std::to_string(section_) + "." + std::to_string(item_) + " " + caption +
                 ": " + ItemValueText(value);
}

std::string TLogItem::Render() const {
    // Sections run from a header to the next empty line; a value never holds
    // an empty line (those are written ".").
    std::vector<std::vector<std::string>> sections;
    std::vector<std::string> current;
    size_t start = 0;
    for (;;) {
        size_t end = text_.find("\r\n", start);
        const std::string line =
            text_.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.empty()) {
            if (!current.empty())
                sections.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(line);
        }
        if (end == std::string::npos)
            break;
        start = end + 2;
    }
    if (!current.empty())
        sections.push_back(std::move(current));

    std::string out;
    bool first = true;
    for (std::vector<std::string>& lines : sections) {
        if (lines.size() <= 2)
            continue; // its header and dashes only: every item hidden
        // The ": " of every item in one column, continuation lines under the values.
        size_t column = 1;
        // Column is one past the widest ": " position. With "  1.1 Date: x" (": " at 10) and "
        // 1.2 Computer name: y" (at 19) it is 20, so nine spaces go into the first line to bring
        // its ": " to 19.
        for (size_t i = 2; i < lines.size(); ++i) {
            const size_t at = lines[i].find(": ");
            if (at != std::string::npos)
                column = std::max(column, at + 1);
        }
        size_t longest = lines[0].size();
        for (size_t i = 2; i < lines.size(); ++i) {
            std::string& line = lines[i];
            const size_t at = line.find(": ");
            if (at == std::string::npos)
                line.insert(0, column, ' ');
            else
                line.insert(at, column - (at + 1), ' ');
            longest = std::max(longest, line.size());
        }
        // The dashes reach as far as the caption or the longest aligned line.
        lines[1] = std::string(longest, '-');
        if (!first)
            out += "\r\n";
        first = false;
        for (const std::string& line : lines)
            out += line + "\r\n";
    }
    return out;
}

std::string CallStackSection(const TReportInput& input) {
    const TVantorModuleOptions& options = *input.Options;
    const uint8_t flags = options.StackFlags();
    // Kind 4 rows are always listed, kinds 2 and 3 only when their stack flag is set, and every
    // other kind never.
    auto shown = [flags](const TReportStackRow& row) {
        return row.Kind == 4 || (row.Kind == 2 && (flags & kfLibraryFrames)) ||
               (row.Kind == 3 && (flags & kfPackageFrames));
    };
    const std::vector<std::string> captions = {Cell(options.Text(62)), Cell(options.Text(63)),
                                               Cell(options.Text(64)), Cell(options.Text(65)),
                                               Cell(options.Text(66)), Cell(options.Text(67))};
    std::vector<size_t> widths(6);
    for (size_t i = 0; i < 6; ++i)
        widths[i] = captions[i].size();
    // The address column is at least eight wide for the Hex8 text.
    widths[0] = std::max<size_t>(widths[0], 8);

    // The cells of every shown entry, with the index of its entry.
    std::vector<std::pair<size_t, std::vector<std::string>>> cells;
    const std::vector<TReportStackRow> none;
    const std::vector<TReportStackRow>& rows = input.CallStack ? *input.CallStack : none;
    for (size_t i = 0; i < rows.size(); ++i) {
        const TReportStackRow& row = rows[i];
        if (!shown(row))
            continue;
        std::string line = row.Line == 0 ? std::string() : std::to_string(row.Line);
        if (row.Line != 0 && (flags & kfRelativeLines))
            line += "[" + std::to_string(row.LineOffset) + "]";
        std::vector<std::string> values = {
            Hex8(row.Address),       row.Kind == 0 ? std::string() : Cell(row.ModuleName),
            Cell(row.UnitName),      Cell(row.ClassName),
            Cell(row.ProcedureName), line};
        for (size_t c = 0; c < 6; ++c)
            widths[c] = std::max(widths[c], values[c].size());
        cells.emplace_back(i, std::move(values));
    }
    size_t sum = 0;
    for (size_t w : widths)
        sum += w;
    // Six columns and seven bars; inner is that row less its two bars.
    const std::string dashes(sum + 7, '-');
    const size_t inner = sum + 5; // a row less its two bars
    const std::string separator = "|" + std::string(inner, '-') + "|\r\n";

    std::string text;
    // Room for every row: the entries, at most four rows a group, the head.
    size_t groups = 0;
    // A group begins wherever the thread or its Running state changes between consecutive shown
    // rows; this count only sizes the reserve.
    for (size_t i = 0; i < cells.size(); ++i) {
        const TReportStackRow& row = rows[cells[i].first];
        const TReportStackRow* before = i ? &rows[cells[i - 1].first] : nullptr;
        groups += !before || before->ThreadID != row.ThreadID || before->Running != row.Running;
    }
    text.reserve((cells.size() + 4 * groups + 8) * (sum + 9));
    text += options.Text(7) + ":\r\n" + dashes + "\r\n" + TableRow(captions, widths) + "\r\n" +
            dashes + "\r\n";
    const TReportStackRow* previous = nullptr;
    bool firstGroup = true;
    for (const auto& [index, values] : cells) {
        const TReportStackRow& row = rows[index];
        // The same change test as above, so the headers written here match the groups counted.
        if (!previous || previous->ThreadID != row.ThreadID || previous->Running != row.Running) {
            if (!firstGroup) {
                text += separator;
                // After the first group, a running group gets an empty row before its header.
                if (row.Running)
                    text += "|" + std::string(inner, ' ') + "|\r\n";
            }
            // The failing thread's own walk comes first in the list; a group of
            // it that is not shown leaves the caption to no other thread.
            const int caption = ThreadCaption(rows, row, firstGroup, input.FailingThreadID);
            const TReportThread facts = ReportThreadOf(input.Threads, row.ThreadID);
            std::string thread = " " + options.Text(caption) + ": " + options.Text(72) + "=" +
                                 std::to_string(row.ThreadID) + "; " + options.Text(73) + "=" +
                                 facts.PriorityText + "; " + options.Text(74) + "=" +
                                 facts.ClassName;
            // A zero main thread ID is taken as unknown and marks no group.
            if (row.ThreadID == input.MainThreadID && input.MainThreadID != 0)
                thread += "; [" + options.Text(68) + "]";
            text += "|" + Padded(Cell(thread), inner) + "|\r\n" + separator;
            firstGroup = false;
        }
        text += TableRow(values, widths) + "\r\n";
        previous = &row;
    }
    text += dashes + "\r\n\r\n";
    return text;
}

std::string ModulesSection(const TReportInput& input) {
    const TVantorModuleOptions& options = *input.Options;
    if (!(options.LogFlags() & lfModulesSection))
        return OmittedSection(options.Text(9));
    std::vector<std::string> captions;
    for (int i = 84; i <= 90; ++i)
        captions.push_back(Cell(options.Text(i)));
    std::vector<size_t> widths(7);
    for (size_t i = 0; i < 7; ++i)
        widths[i] = captions[i].size();
    // The handle column is at least eight wide; its hex text is later zero-padded to this width.
    widths[0] = std::max<size_t>(widths[0], 8);
    std::vector<std::vector<std::string>> rows;
    rows.reserve(input.Modules.size());
    for (const TReportModuleRow& module : input.Modules) {
        rows.push_back({std::string(), Cell(module.Name), Cell(module.Description),
                        Cell(module.Version), std::to_string(module.Size), Cell(module.Modified),
                        Cell(module.Path)});
        for (size_t i = 1; i < 7; ++i)
            widths[i] = std::max(widths[i], rows.back()[i].size());
    }
    size_t sum = 0;
    for (size_t w : widths)
        sum += w;
    const std::string dashes(sum + 8, '-');
    std::string text;
    text.reserve((input.Modules.size() + 6) * (sum + 10));
    text += options.Text(9) + ":\r\n" + dashes + "\r\n" + TableRow(captions, widths) + "\r\n" +
            dashes + "\r\n";
    for (size_t m = 0; m < rows.size(); ++m) {
        // Filled only now that widths[0] is final: with a caption of six characters the width is 8
        // and a handle of 0x400000 prints as 00400000.
        rows[m][0] = HexDigits(input.Modules[m].Handle, widths[0]);
        text += TableRow(rows[m], widths) + "\r\n";
    }
    text += dashes + "\r\n\r\n";
    return text;
}

std::string CpuSection(const TVantorModuleOptions& options, const TReportCpu& cpu) {
    if (!(options.LogFlags() & lfCpuSection))
        return OmittedSection(options.Text(91));
    auto reg = [&cpu](uint32_t value) {
        // The eight-character placeholder keeps the register columns aligned when no context was
        // captured.
        return cpu.HasContext ? Hex8(value) : std::string("????    ");
    };
    std::string text = options.Text(91) + ":\r\n-----------------------------\r\n";
    text += "EAX: " + reg(cpu.Eax) + "   EDI: " + reg(cpu.Edi) + "\r\n";
    text += "EBX: " + reg(cpu.Ebx) + "   ESI: " + reg(cpu.Esi) + "\r\n";
    text += "ECX: " + reg(cpu.Ecx) + "   ESP: " + reg(cpu.Esp) + "\r\n";
    text += "EDX: " + reg(cpu.Edx) + "   EIP: " + reg(cpu.Eip) + "\r\n\r\n";
    // 21 = the 18 dashes of the stack column plus three spaces, so the code caption starts above
    // the code dump.
    text += Padded(options.Text(92) + ":", 21) + options.Text(93) + ":\r\n";
    // 75 = eight address digits, ": ", sixteen "XX " groups, a space and sixteen characters.
    text += "------------------   " + std::string(75, '-') + "\r\n";
    if (!cpu.HasDump)
        return text;
    for (size_t k = 0; k < 16; ++k) {
        // Sixteen stack slots of four bytes each, assembled little-endian; the code dump gives
        // sixteen bytes per row, so both arrays must hold at least 64 and 256 bytes.
        const uint8_t* slot = &cpu.Stack[k * 4];
        const uint32_t value =
            slot[0] | (slot[1] << 8) | (slot[2] << 16) | (static_cast<uint32_t>(slot[3]) << 24);
        text += Hex8(cpu.StackPointer + 4 * k) + ": " + Hex8(value) + "   " +
                Hex8(cpu.Address + 16 * k) + ": ";
        std::string chars;
        for (size_t b = 0; b < 16; ++b) {
            const uint8_t byte = cpu.Code[k * 16 + b];
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02X ", byte);
            text += hex;
            // Only printable ASCII (32 to 126) is shown; everything else becomes '.'.
            chars += byte < 32 || byte > 126 ? '.' : static_cast<char>(byte);
        }
        text += " " + chars + "\r\n";
    }
    return text;
}

TReportText LayoutReport(const TReportInput& input) {
    const TVantorModuleOptions& options = *input.Options;
    const TReportItems& items = options.ReportItems();
    TLogItem general(0);
    // kSectionFirstBit gives each section's bit range, e.g. section 1 uses bits 5 to 9;
    // input.Values is indexed by the same bits.
    for (int section = 0; section < 6; ++section) {
        general.AddHeader(options.Text(kSectionCaptions[static_cast<size_t>(section)]));
        for (int bit = kSectionFirstBit[static_cast<size_t>(section)];
             bit < kSectionFirstBit[static_cast<size_t>(section) + 1]; ++bit) {
            const bool shown = items.Has(bit) &&
                               (section != kActiveControlsSection || input.ActiveControlsAllowed);
            general.AddItem(options.Text(kItemCaptions[static_cast<size_t>(bit)]),
                            input.Values[static_cast<size_t>(bit)], shown);
        }
    }
    TReportText report;
    report.General = kReportBanner + general.Render() + "\r\n";
    report.Cpu = CpuSection(options, input.Cpu);
    // General is the head of Text, which AddCustomSection needs to find where to insert.
    report.Text = report.General + CallStackSection(input) + ModulesSection(input) + report.Cpu;
    return report;
}

void AddCustomSection(TReportText& report, const TVantorModuleOptions& options,
                      const std::string& customText) {
    // An empty custom text adds no section at all.
    if (customText.empty())
        return;
    TLogItem custom(6);
    custom.AddHeader(options.Text(13));
    custom.AddItem("", customText, true);
    const std::string section = custom.Render() + "\r\n";
    // The general text is the head of the report text.
    report.Text.insert(std::min(report.General.size(), report.Text.size()), section);
    report.General += section;
}

int ThreadCaption(const std::vector<TReportStackRow>& rows, const TReportStackRow& groupStart,
                  bool firstGroup, uint32_t failingThreadID) {
    // The failing thread's own walk comes first in the list; when none of it
    // is shown, no other thread takes its caption.
    const uint32_t failing = failingThreadID || rows.empty() ? failingThreadID : rows[0].ThreadID;
    // Only the first shown group can take the failing thread's caption, and only while running.
    if (firstGroup && groupStart.ThreadID == failing && groupStart.Running)
        return 69;
    return groupStart.Running ? 70 : 71;
}

TReportThread ReportThreadOf(const std::vector<TReportThread>& threads, uint32_t threadID) {
    for (const TReportThread& thread : threads)
        if (thread.ThreadID == threadID)
            return thread;
    // An unknown thread gets a record with the asked ID and placeholder texts, so the stack header
    // can still be written.
    return {threadID, "??", ""};
}

std::string ModuleDateText(int year, int month, int day, int hour, int minute, int second) {
    char text[32];
    // Fixed width with zero padding, so valid dates always give 19 characters and sort as text.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour,
                  minute, second);
    return text;
}

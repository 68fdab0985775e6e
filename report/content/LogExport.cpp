#include "report/content/LogExport.h"

#include "framework/SysUtils.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace {

constexpr size_t npos = std::string::npos;

// A register of a report without a context reads "????    ".
constexpr char kUnknownRegister[] = "????";

// The text's lines, split at CR LF; a last line without a break counts.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (;;) {
        const size_t end = text.find("\r\n", at);
        if (end == npos) {
            lines.push_back(text.substr(at));
            return lines;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
}

// length characters from column (counted from 1), fewer where the line is short.
std::string Cut(const std::string& line, size_t column, size_t length) {
    return column - 1 < line.size() ? line.substr(column - 1, length) : std::string();
}

// Where the line holding pos starts.
size_t LineStart(const std::string& text, size_t pos) {
    if (pos == 0)
        return 0;
    const size_t lineBreak = text.rfind("\r\n", pos - 1);
    return lineBreak == npos ? 0 : lineBreak + 2;
}

// The count-th occurrence of what (from 1), or npos.
size_t FindNth(const std::string& text, const char* what, int count) {
    size_t at = npos;
    for (int i = 0; i < count; ++i) {
        at = text.find(what, at == npos ? 0 : at + 1);
        if (at == npos)
            return npos;
    }
    return at;
}

// From a table's upper dashes line (at start) to the last dash of the dashes
// line that closes it; empty when it has no end.
std::string TableFrom(const std::string& entry, size_t start) {
    const size_t end = entry.find("-\r\n\r\n", start);
    return end == npos ? std::string() : entry.substr(start, end + 1 - start);
}

// Reports before 5.0.0 have no thread rows and keep the reproduce text apart.
// Told by the major number: "10.0.0" is no older than "5.0.0".
bool OlderThan500(const std::string& version) {
    unsigned major = 0;
    for (size_t i = 0; i < version.size() && version[i] >= '0' && version[i] <= '9'; ++i) {
        major = major * 10 + static_cast<unsigned>(version[i] - '0');
        if (major >= 5)
            return false;
    }
    return true;
}

// Where the header row puts its "|".
std::vector<size_t> Bars(const std::string& header) {
    std::vector<size_t> bars;
    for (size_t bar = header.find('|'); bar != npos; bar = header.find('|', bar + 1))
        bars.push_back(bar);
    return bars;
}

// The cells of a table row, trimmed, the one after the last "|" dropped when
// empty. A name holding a "|" (operator|) splits its cell in two: a row that
// lines up with the header's separators is then cut at them instead.
std::vector<std::string> Cells(const std::string& row, size_t headerSize,
                               const std::vector<size_t>& bars) {
    std::vector<std::string> cells;
    size_t at = !row.empty() && row[0] == '|' ? 1 : 0;
    for (;;) {
        const size_t bar = row.find('|', at);
        cells.push_back(Trim(row.substr(at, bar == npos ? npos : bar - at)));
        if (bar == npos)
            break;
        at = bar + 1;
    }
    if (cells.back().empty())
        cells.pop_back();
    if (bars.size() < 2 || cells.size() == bars.size() - 1 || row.size() != headerSize)
        return cells;
    for (const size_t bar : bars)
        if (row[bar] != '|')
            return cells;
    std::vector<std::string> columns;
    for (size_t i = 0; i + 1 < bars.size(); ++i)
        columns.push_back(Trim(row.substr(bars[i] + 1, bars[i + 1] - bars[i] - 1)));
    return columns;
}

// The rows of a table: the lines below the header's lower dashes line, without
// dashes lines and the separator rows ("|---|").
template <typename TRow> void ForEachRow(const std::string& table, TRow row) {
    const std::vector<std::string> lines = Lines(table);
    const std::string header = lines.size() > 1 ? lines[1] : std::string();
    const std::vector<size_t> bars = Bars(header);
    for (size_t i = 3; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty() || line[0] == '-' || line.compare(0, 2, "|-") == 0)
            continue;
        row(line, Cells(line, header.size(), bars));
    }
}

// A multi-line value as the report text writes it: ": " as ":_", empty lines
// as ".", and a first or last line of "." for an empty one. A one-line value is
// written as it is, so its "." and ":_" stay.
std::string ValueText(std::vector<std::string> lines) {
    if (lines.size() == 1)
        return lines[0];
    if (!lines.empty() && lines.front() == ".")
        lines.erase(lines.begin());
    if (!lines.empty() && lines.back() == ".")
        lines.pop_back();
    std::string value;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string line = lines[i] == "." ? std::string() : lines[i];
        for (size_t p = line.find(":_"); p != npos; p = line.find(":_", p + 2))
            line[p + 1] = ' ';
        value += (i > 0 ? "\r\n" : "") + line;
    }
    return value;
}

// Where an item line ("  1.4 Parameters    : value") parts label and value: its
// first ": ", or the final ":" of an item with an empty value, whose trailing
// space trimming took. A continuation line of a value never holds ": " and is
// indented under the values, so one that ends with ":" is no item.
size_t ItemSeparator(const std::string& line, const std::string& trimmed) {
    const size_t separator = trimmed.find(": ");
    if (separator != npos)
        return separator;
    const size_t indent = line.find_first_not_of(" \t");
    if (!trimmed.empty() && trimmed.back() == ':' && indent != npos && indent <= 2)
        return trimmed.size() - 1;
    return npos;
}

void AddGeneral(TXMLItem& general, const std::string& text) {
    const std::vector<std::string> lines = Lines(text);
    TXMLItem* group = nullptr;
    std::string groupLabel;
    bool caption = true; // the next line names a section
    TXMLItem* item = nullptr;
    std::vector<std::string> value;
    auto complete = [&] {
        if (item)
            item->AddAttribute("Value", ValueText(value));
        item = nullptr;
        value.clear();
    };
    // From the third line: the banner and the empty line after it stay out.
    for (size_t i = 2; i < lines.size(); ++i) {
        const std::string line = Trim(lines[i]);
        if (line.empty()) {
            complete();
            caption = true;
            continue;
        }
        if (caption) {
            caption = false;
            group = general.AddChild("Group");
            groupLabel = line.back() == ':' ? line.substr(0, line.size() - 1) : line;
            if (i + 1 < lines.size() && lines[i + 1].find_first_not_of('-') == npos &&
                !lines[i + 1].empty())
                ++i;
            continue;
        }
        const size_t separator = ItemSeparator(lines[i], line);
        if (separator == npos) {
            if (item)
                value.push_back(line);
            continue;
        }
        complete();
        const size_t idEnd = std::min(line.find(' '), separator);
        const std::string id = line.substr(0, idEnd);
        if (group->ChildCount() == 0) {
            group->AddAttribute("ID", id.substr(0, id.find('.')));
            group->AddAttribute("Label", groupLabel);
        }
        item = group->AddChild("Line");
        item->AddAttribute("ID", id);
        item->AddAttribute("Label", Trim(line.substr(idEnd, separator - idEnd)));
        value.push_back(separator + 2 <= line.size() ? line.substr(separator + 2) : "");
    }
    complete();
}

// A thread row: " Exception Thread: ID=1234; Priority=0; Class=TWorker; [Main]".
void AddThreadFacts(TXMLItem& thread, const std::string& row) {
    const size_t first = row.find('|');
    const size_t last = row.rfind('|');
    const std::string text =
        Trim(first != npos && last > first ? row.substr(first + 1, last - first - 1) : row);
    const size_t colon = text.find(": ");
    const std::string facts = colon == npos ? text : text.substr(colon + 2);
    std::vector<std::string> parts;
    for (size_t at = 0;;) {
        const size_t semicolon = facts.find(';', at);
        parts.push_back(Trim(facts.substr(at, semicolon == npos ? npos : semicolon - at)));
        if (semicolon == npos)
            break;
        at = semicolon + 1;
    }
    auto valueOf = [&](size_t index) {
        if (index >= parts.size())
            return std::string();
        const size_t equals = parts[index].find('=');
        return equals == npos ? std::string() : Trim(parts[index].substr(equals + 1));
    };
    bool main = false;
    for (size_t i = 3; i < parts.size(); ++i)
        main = main || (parts[i].size() >= 2 && parts[i].front() == '[' && parts[i].back() == ']');
    thread.AddAttribute("ID", valueOf(0));
    thread.AddAttribute("Priority", valueOf(1));
    thread.AddAttribute("Class", valueOf(2));
    thread.AddAttribute("MainThread", main ? "True" : "False");
}

void AddCallStack(TXMLItem& callStack, const std::string& table, bool older) {
    if (table.empty())
        return;
    // The exception thread or the running thread whose rows come now; a
    // creation stack's rows go to a calling thread inside it.
    TXMLItem* thread = older ? callStack.AddChild("ExceptionThread") : nullptr;
    TXMLItem* current = thread;
    bool running = false;
    ForEachRow(table, [&](const std::string& row, const std::vector<std::string>& cells) {
        if (cells.size() > 6)
            return;
        if (cells.size() == 6) {
            if (!current)
                return;
            TXMLItem* line = current->AddChild("Line");
            line->AddAttribute("Address", cells[0]);
            line->AddAttribute("Module", cells[1]);
            line->AddAttribute("Unit", cells[2]);
            line->AddAttribute("Class", cells[3]);
            line->AddAttribute("Procedure", cells[4]);
            // "120[3]": the line, and with relative lines its offset.
            const std::string& number = cells[5];
            const size_t open = number.find('[');
            std::string offset;
            if (open != npos) {
                const size_t close = number.find(']', open);
                offset = number.substr(open + 1, close == npos ? npos : close - open - 1);
            }
            line->AddAttribute("Number", number.substr(0, open));
            line->AddAttribute("Offset", offset);
            return;
        }
        bool empty = true;
        for (const std::string& cell : cells)
            empty = empty && cell.empty();
        if (empty) {
            running = true;
            return;
        }
        // One level only: a creation stack is the creator's, never its
        // creator's, so rows cannot nest the document deeper than this.
        if (running || !thread)
            current = thread = callStack.AddChild(running ? "RunningThread" : "ExceptionThread");
        else
            current = thread->AddChild("CallingThread");
        running = false;
        AddThreadFacts(*current, row);
    });
}

void AddModules(TXMLItem& modules, const std::string& table) {
    ForEachRow(table, [&](const std::string&, const std::vector<std::string>& cells) {
        // Seven columns; six in older reports, without the file time.
        if (cells.size() != 7 && cells.size() != 6)
            return;
        TXMLItem* module = modules.AddChild("Module");
        const char* names[] = {"Handle", "Name", "Description", "Version", "Size"};
        for (size_t i = 0; i < 5; ++i)
            module->AddAttribute(names[i], cells[i]);
        if (cells.size() == 7)
            module->AddAttribute("Modified", cells[5]);
        module->AddAttribute("Path", cells.back());
    });
}

void AddCpu(TXMLItem& cpu, const std::string& text) {
    const std::vector<std::string> lines = Lines(text);
    auto line = [&](size_t index) { return index < lines.size() ? lines[index] : std::string(); };
    TXMLItem* registers = cpu.AddChild("Registers");
    const struct {
        const char* Name;
        size_t Line, Column;
    } places[] = {{"EAX", 2, 6},  {"EBX", 3, 6},  {"ECX", 4, 6},  {"EDX", 5, 6},
                  {"EDI", 2, 22}, {"ESI", 3, 22}, {"ESP", 4, 22}, {"EIP", 5, 22}};
    for (const auto& place : places) {
        const std::string value = Cut(line(place.Line), place.Column, 8);
        // Trimmed: also when an editor took the trailing spaces.
        if (Trim(value) != kUnknownRegister)
            registers->AddAttribute(place.Name, value);
    }
    TXMLItem* stack = cpu.AddChild("Stack");
    TXMLItem* dump = cpu.AddChild("MemoryDump");
    for (size_t i = 9; i < lines.size(); ++i) {
        if (lines[i].empty())
            continue;
        TXMLItem* slot = stack->AddChild("Line");
        slot->AddAttribute("Address", Cut(lines[i], 1, 8));
        slot->AddAttribute("Value", Cut(lines[i], 11, 8));
        TXMLItem* bytes = dump->AddChild("Line");
        bytes->AddAttribute("Address", Cut(lines[i], 22, 8));
        bytes->AddAttribute("Bytes", Cut(lines[i], 32, 47));
        bytes->AddAttribute("Chars", Cut(lines[i], 81, 16));
    }
}

} // namespace

std::string LogToXML(const std::string& entry, TCodePointOf codePointOf) {
    const std::string version = Cut(entry.substr(0, entry.find("\r\n")), 11, npos);
    const bool older = OlderThan500(version);
    TXMLItem log("Log", codePointOf);
    log.AddAttribute("Version", version);
    TXMLItem* general = log.AddChild("General");
    TXMLItem* callStack = log.AddChild("CallStack");
    TXMLItem* modules = log.AddChild("Modules");

    // The call stack's upper dashes line, above its header row; the general
    // sections end at the line before it, the section's caption.
    const size_t table = entry.find("-\r\n|");
    if (table != npos) {
        const size_t dashes = LineStart(entry, table);
        const size_t caption = dashes >= 2 ? LineStart(entry, dashes - 2) : 0;
        const size_t generalEnd =
            entry.find_last_not_of("\r\n ", caption == 0 ? npos : caption - 1);
        AddGeneral(*general,
                   caption == 0 || generalEnd == npos ? "" : entry.substr(0, generalEnd + 1));
        AddCallStack(*callStack, TableFrom(entry, dashes), older);

        // The next section's caption; a dashes line without a row under it is
        // a modules section left out.
        const size_t next = entry.find(":\r\n-", table);
        if (next != npos) {
            const size_t lineEnd = entry.find("-\r\n", next + 3);
            if (lineEnd != npos && lineEnd + 3 < entry.size() && entry[lineEnd + 3] == '|')
                AddModules(*modules, TableFrom(entry, next + 3));
        }

        // The CPU section: after the call stack's and the modules' ends, up to
        // the end of its memory dump.
        const size_t stackEnd = entry.find("\r\n\r\n", table);
        const size_t modulesEnd = stackEnd == npos ? npos : entry.find("\r\n\r\n", stackEnd + 4);
        if (modulesEnd != npos) {
            const size_t start = modulesEnd + 4;
            const size_t registersEnd = entry.find("\r\n\r\n", start);
            const size_t end =
                registersEnd == npos ? npos : entry.find("\r\n\r\n", registersEnd + 4);
            const std::string cpu = entry.substr(start, end == npos ? npos : end - start);
            if (cpu.find("EAX") != npos)
                AddCpu(*log.AddChild("CPU"), cpu);
        }
    }

    // Older reports kept the steps to reproduce in a section of their own,
    // after the CPU section's two captions.
    if (older) {
        const size_t third = FindNth(entry, "-\r\n|", 3);
        size_t caption = third;
        for (int i = 0; i < 3 && caption != npos; ++i)
            caption = entry.find(":\r\n-", caption + 1);
        const size_t dashesEnd = caption == npos ? npos : entry.find("\r\n", caption + 3);
        if (dashesEnd != npos) {
            const size_t start = dashesEnd + 2;
            const size_t end = entry.find("\r\n\r\n", start);
            log.AddChild("HoToReproduce")
                ->AddAttribute("Text", entry.substr(start, end == npos ? npos : end - start));
        }
    }

    std::string text = log.ToXML();
    text.resize(text.size() - 2); // "</Log>" ends it: the document adds the break
    return text;
}

std::string ExportXML(const TLogFileText& log, TCodePointOf codePointOf) {
    std::string document = "<Doc>\r\n";
    for (size_t i = 0; i < log.Count(); ++i) {
        const std::string element = LogToXML(log.Entry(i), codePointOf);
        // Attribute values hold no line break (escaped), so each line is an
        // element's: two spaces further in.
        for (size_t at = 0; at <= element.size();) {
            size_t end = element.find("\r\n", at);
            if (end == npos)
                end = element.size();
            document += "  ";
            document.append(element, at, end - at);
            document += "\r\n";
            at = end + 2;
        }
    }
    return document + "</Doc>\r\n";
}

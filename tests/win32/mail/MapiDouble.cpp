// A Simple MAPI mail client for the tests: it answers as a script says and
// records every call. The script and the record are files named by the
// environment variables MAPI_DOUBLE_SCRIPT and MAPI_DOUBLE_RECORD.
//
// Script lines:
//   logon <result>                    what MAPILogon answers (0 when missing)
//   send <result>                     one per MAPISendMail call, in order (then 0)
//   resolve <text>|<name>|<address>   MAPIResolveName of <text> answers 0 with a
//                                     descriptor; any other text is unknown (14)
// Record lines: "loaded", "unloaded", one line per call with its arguments, and
// under MAPISendMail one line per recipient and per file. Line ends in texts
// are written as \r and \n.
#include "report/delivery/SimpleMapi.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// MAPIResolveName answers this for any text that has no "resolve" line in the script.
constexpr ULONG kUnknownRecipient = 14;
// MAPILogon hands out this handle only when the script's logon result is 0; any other result
// leaves the session at 0.
constexpr ULONG_PTR kSession = 0x5E55;

// A resolved recipient as handed out: the descriptor, its texts and its entry
// identifier in one block.
struct TResolvedBlock {
    // Desc comes first and the name, address and entry-identifier pointers point into the same
    // block, so the one pointer handed out is both what MAPIFreeBuffer matches and what keeps all
    // three texts alive.
    MapiRecipDesc Desc;
    char Name[300];
    char Address[300];
    char EntryId[8];
};

// ReadScript fills this once at load. SendsMade walks Sends in call order, and Resolved is keyed
// by the exact text after "resolve ".
struct TScript {
    ULONG Logon = 0;
    std::vector<ULONG> Sends;
    size_t SendsMade = 0;
    std::map<std::string, std::pair<std::string, std::string>> Resolved;
};

TScript script;
// Blocks from MAPIResolveName not yet passed to MAPIFreeBuffer. EntryIdState searches it, and
// detach reports whether it is empty.
std::set<TResolvedBlock*> handedOut;
// Counts every resolve in the process and is never reset, so identifiers run EID1, EID2, ...
// across calls.
int entryIds = 0;

// An empty result covers both a missing variable (length 0) and a value too long for the buffer,
// where the call returns the size it would need.
std::string Environment(const char* name) {
    char value[MAX_PATH * 2] = {};
    const DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
    return length && length < sizeof value ? value : "";
}

// A missing or unreadable script gives no lines, so logon answers 0, every send answers 0 and
// every name is unknown.
void ReadScript() {
    std::ifstream in(Environment("MAPI_DOUBLE_SCRIPT"));
    for (std::string line; std::getline(in, line);) {
        // Strips the carriage return of CRLF files so it does not end up in results or texts.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        if (verb == "logon") {
            words >> script.Logon;
        } else if (verb == "send") {
            ULONG result = 0;
            words >> result;
            script.Sends.push_back(result);
        } else if (verb == "resolve") {
            // Skips "resolve" and one space. For example, "resolve x|Name|Addr" maps "x" to the
            // name "Name" and the address "Addr".
            std::string rest = line.substr(8);
            const size_t first = rest.find('|');
            const size_t second = rest.find('|', first + 1);
            // A later line for the same text replaces the earlier one.
            script.Resolved[rest.substr(0, first)] = {rest.substr(first + 1, second - first - 1),
                                                      rest.substr(second + 1)};
        }
    }
}

void Record(const std::string& line) {
    // The file is opened and closed per line, so every line is on disk as soon as Record returns,
    // including those written from DllMain.
    std::ofstream out(Environment("MAPI_DOUBLE_RECORD"), std::ios::app | std::ios::binary);
    out << line << "\n";
}

std::string Text(const char* text) {
    // "<null>" lets the record tell a null pointer from an empty text, which shows as nothing.
    if (!text)
        return "<null>";
    std::string shown;
    for (const char* c = text; *c; ++c) {
        if (*c == '\r')
            shown += "\\r";
        else if (*c == '\n')
            shown += "\\n";
        else
            shown += *c;
    }
    return shown;
}

std::string Number(unsigned long long value) {
    return std::to_string(value);
}

// Whether an entry identifier points into a descriptor that is still handed out.
std::string EntryIdState(const MapiRecipDesc& recipient) {
    if (!recipient.lpEntryID)
        return "none";
    // Matches by pointer, so only the exact EntryId array of a block still handed out counts as
    // live. A freed block's identifier, or a copy of it, shows as "dangling".
    for (TResolvedBlock* block : handedOut)
        if (recipient.lpEntryID == block->EntryId)
            return std::string("live:") + std::string(block->EntryId, recipient.ulEIDSize);
    return "dangling";
}

} // namespace

extern "C" {

__declspec(dllexport) ULONG WINAPI MAPILogon(ULONG_PTR window, LPSTR profile, LPSTR password,
                                             ULONG flags, ULONG reserved, ULONG_PTR* session) {
    Record("MAPILogon window=" + Number(window) + " profile=" + Text(profile) + " password=" +
           Text(password) + " flags=" + Number(flags) + " reserved=" + Number(reserved));
    *session = script.Logon == 0 ? kSession : 0;
    return script.Logon;
}

__declspec(dllexport) ULONG WINAPI
    MAPILogoff(ULONG_PTR session, ULONG_PTR window, ULONG flags, ULONG reserved) {
    Record("MAPILogoff session=" + Number(session) + " window=" + Number(window) +
           " flags=" + Number(flags) + " reserved=" + Number(reserved));
    return 0;
}

__declspec(dllexport) ULONG WINAPI MAPISendMail(ULONG_PTR session, ULONG_PTR window,
                                                MapiMessage* message, ULONG flags, ULONG reserved) {
    Record("MAPISendMail session=" + Number(session) + " window=" + Number(window) +
           " flags=" + Number(flags) + " reserved=" + Number(reserved) +
           " subject=" + Text(message->lpszSubject) + " body=" + Text(message->lpszNoteText) +
           " recipients=" + Number(message->nRecipCount) + " files=" + Number(message->nFileCount));
    for (ULONG i = 0; i < message->nRecipCount; ++i) {
        const MapiRecipDesc& r = message->lpRecips[i];
        Record("  recipient class=" + Number(r.ulRecipClass) + " name=" + Text(r.lpszName) +
               " address=" + Text(r.lpszAddress) + " entry=" + EntryIdState(r));
    }
    for (ULONG i = 0; i < message->nFileCount; ++i) {
        const MapiFileDesc& f = message->lpFiles[i];
        Record("  file flags=" + Number(f.flFlags) + " position=" + Number(f.nPosition) +
               " type=" + (f.lpFileType ? "set" : "none") + " path=" + Text(f.lpszPathName) +
               " name=" + Text(f.lpszFileName));
    }
    // Post-increment: with "send 2" then "send 0", the calls answer 2, 0, and then 0 from then on.
    const size_t made = script.SendsMade++;
    return made < script.Sends.size() ? script.Sends[made] : 0;
}

__declspec(dllexport) ULONG WINAPI
    MAPIResolveName(ULONG_PTR session, ULONG_PTR window, LPSTR name, ULONG flags, ULONG reserved,
                    MapiRecipDesc** recipient) {
    Record("MAPIResolveName session=" + Number(session) + " window=" + Number(window) +
           " name=" + Text(name) + " flags=" + Number(flags) + " reserved=" + Number(reserved));
    // A null name is looked up as the empty text.
    auto found = script.Resolved.find(name ? name : "");
    if (found == script.Resolved.end())
        return kUnknownRecipient;
    // Each successful call allocates a new block, so resolving the same text twice gives two
    // blocks with different identifiers.
    auto* block = new TResolvedBlock{};
    std::snprintf(block->Name, sizeof block->Name, "%s", found->second.first.c_str());
    std::snprintf(block->Address, sizeof block->Address, "%s", found->second.second.c_str());
    std::snprintf(block->EntryId, sizeof block->EntryId, "EID%d", ++entryIds);
    block->Desc.ulRecipClass = 1;
    block->Desc.lpszName = block->Name;
    block->Desc.lpszAddress = block->Address;
    // The size excludes the terminating zero, e.g. 4 for "EID1".
    block->Desc.ulEIDSize = static_cast<ULONG>(std::strlen(block->EntryId));
    block->Desc.lpEntryID = block->EntryId;
    handedOut.insert(block);
    *recipient = &block->Desc;
    return 0;
}

// Only descriptors this library handed out are deleted. Any other pointer is recorded as "unknown"
// and still answered with 0.
__declspec(dllexport) ULONG WINAPI MAPIFreeBuffer(LPVOID buffer) {
    for (TResolvedBlock* block : handedOut) {
        if (buffer == &block->Desc) {
            Record(std::string("MAPIFreeBuffer ") + block->EntryId);
            // Returns straight after erasing, because erasing invalidates the loop's iterator.
            handedOut.erase(block);
            delete block;
            return 0;
        }
    }
    Record("MAPIFreeBuffer unknown");
    return 0;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        // The script is read before "loaded" is recorded, at attach time, so it is ready before
        // any export can be called.
        ReadScript();
        Record("loaded");
    } else if (reason == DLL_PROCESS_DETACH) {
        Record(handedOut.empty() ? "unloaded" : "unloaded with buffers not freed");
    }
    return TRUE;
}

} // extern "C"

// The Simple MAPI interface as mail clients export it: its structures (the
// 32-bit layout), results and flags. Shared by the library's mail-client way
// and the tests' double of a mail client.
#pragma once

#include <windows.h>

using LHANDLE = ULONG_PTR;

struct MapiRecipDesc {
    ULONG ulReserved;
    ULONG ulRecipClass;
    LPSTR lpszName;
    LPSTR lpszAddress;
    ULONG ulEIDSize;
    LPVOID lpEntryID;
};

struct MapiFileDesc {
    ULONG ulReserved;
    ULONG flFlags;
    ULONG nPosition;
    LPSTR lpszPathName;
    LPSTR lpszFileName;
    LPVOID lpFileType;
};

struct MapiMessage {
    ULONG ulReserved;
    LPSTR lpszSubject;
    LPSTR lpszNoteText;
    LPSTR lpszMessageType;
    LPSTR lpszDateReceived;
    LPSTR lpszConversationID;
    ULONG flFlags;
    MapiRecipDesc* lpOriginator;
    ULONG nRecipCount;
    MapiRecipDesc* lpRecips;
    ULONG nFileCount;
    MapiFileDesc* lpFiles;
};

static_assert(sizeof(void*) != 4 || sizeof(MapiMessage) == 48, "Simple MAPI message layout");
static_assert(sizeof(void*) != 4 || sizeof(MapiRecipDesc) == 24, "Simple MAPI recipient layout");
static_assert(sizeof(void*) != 4 || sizeof(MapiFileDesc) == 24, "Simple MAPI file layout");

constexpr ULONG SUCCESS_SUCCESS = 0;
constexpr ULONG MAPI_USER_ABORT = 1;
constexpr ULONG MAPI_TO = 1;
constexpr ULONG MAPI_LOGON_UI = 0x00000001;
constexpr ULONG MAPI_DIALOG = 0x00000008;

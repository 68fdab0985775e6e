// The computer, operating-system and network values of a report, read from the
// system afresh on every call. None raises: a value the system does not give is
// empty, the processor "Unknown processor", an address "000.000.000.000".
#pragma once

#include "report/content/SystemInfoText.h"

#include <string>

std::string ComputerName(); // at most 15 characters
std::string UserName();
std::string TotalMemory(); // "N Mb"
std::string FreeMemory();
// Of the drive that holds the module linking the library: "N.NN Gb".
std::string TotalDisk();
std::string FreeDisk(); // available to this user
std::string SystemUpTime();
std::string ProcessorName();
std::string DisplayMode(); // "width x height, bits bit"
std::string OSType();
std::string OSBuild();
std::string OSUpdate();   // the service pack
std::string OSLanguage(); // English name of the system's default language
TNetworkInfo NetworkInfo();

// Every value, in the order of the report.
struct TSystemInfo {
    std::string Name;
    std::string User;
    std::string TotalMemory;
    std::string FreeMemory;
    std::string TotalDisk;
    std::string FreeDisk;
    std::string SystemUpTime;
    std::string Processor;
    std::string DisplayMode;
    std::string Type;
    std::string Build;
    std::string Update;
    std::string Language;
    std::string IPAddress;
    std::string Submask;
    std::string Gateway;
    std::string DNS1;
    std::string DNS2;
    std::string DHCP;
};

TSystemInfo CollectSystemInfo();

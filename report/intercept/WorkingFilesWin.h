// The system's side of the working files: the temporary folder, the XML copy
// of the log and the last page of a web program. Win32.
#pragma once

#include "report/intercept/WorkingFiles.h"

#include <string>

// The system's temporary folder with its trailing separator; "" when unknown.
std::string TemporaryFolder();

// Writes the XML copy when it is in use: of the log copy in the temporary
// folder when the log goes as a file, else of this report alone. Raises
// Exception when the copy cannot be written.
void WriteXmlCopy(const TWorkingFilesContext& context, const std::string& reportText);

// Keeps a web program's last page for the report, when it is attached; a page
// that cannot be written is left out.
void SaveLastHtmlPage(const TWorkingFilesContext& context, const std::string& page);

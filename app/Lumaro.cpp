// Lumaro: one window with 26 blinking LEDs above a note.
#include "app/Unit1.h"
#include "controls/LmLED.h"
#include "framework/Forms.h"
#include "framework/Runtime.h"
#include "framework/StdCtrls.h"
#include "report/intercept/ExceptionLog.h"

namespace {

// Start-up order: the runtime, the reporting library's modules, the framework, the
// LED control's modules, and the main form's module last; finalisation in reverse.
std::vector<TUnitEntry> Units() {
    std::vector<TUnitEntry> units = {{"System", nullptr, nullptr}};
    for (const TUnitEntry& unit : VantorLogUnits())
        units.push_back(unit);
    units.insert(units.end(), {
                                  {"Forms", FormsInitialization, FormsFinalization},
                                  {"StdCtrls", StdCtrlsInitialization, StdCtrlsFinalization},
                                  {"LmExControls", nullptr, nullptr},
                                  {"LmComponent", nullptr, nullptr},
                                  {"LmLED", LmLEDInitialization, LmLEDFinalization},
                                  {"Unit1", Unit1Initialization, Unit1Finalization},
                              });
    return units;
}

int Program() {
    Application->Initialize();
    Application->CreateForm(Form1);
    Application->Run();
    return 0;
}

} // namespace

int main() {
    SetLastChanceProc(ShowFatalException);
    std::vector<TUnitEntry> units = Units();
    return RunProgram(units.data(), units.size(), Program);
}

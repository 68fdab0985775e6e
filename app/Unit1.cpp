/*
 * Fills the main form's 26 LED fields and its memo from component names, one field per name. At
 * finalisation it clears the global form pointer.
 */
#include "app/Unit1.h"

TForm1* Form1 = nullptr;

// Names are compared exactly and case-sensitively. A name that matches no LED row and is not
// "Memo1" returns false and sets no field.
bool TForm1::AssignPublishedField(const std::string& name, TComponent* component) {
    // A static table of names and pointers to members lets one loop cover all 26 LEDs. Each new
    // LED field needs a row here as well as in the header.
    static const struct {
        const char* Name;
        TLmLED* TForm1::*Field;
    } leds[] = {
        {"LmLED1", &TForm1::LmLED1},   {"LmLED2", &TForm1::LmLED2},   {"LmLED3", &TForm1::LmLED3},
        {"LmLED4", &TForm1::LmLED4},   {"LmLED5", &TForm1::LmLED5},   {"LmLED6", &TForm1::LmLED6},
        {"LmLED7", &TForm1::LmLED7},   {"LmLED8", &TForm1::LmLED8},   {"LmLED9", &TForm1::LmLED9},
        {"LmLED10", &TForm1::LmLED10}, {"LmLED11", &TForm1::LmLED11}, {"LmLED12", &TForm1::LmLED12},
        {"LmLED13", &TForm1::LmLED13}, {"LmLED14", &TForm1::LmLED14}, {"LmLED15", &TForm1::LmLED15},
        {"LmLED16", &TForm1::LmLED16}, {"LmLED17", &TForm1::LmLED17}, {"LmLED18", &TForm1::LmLED18},
        {"LmLED19", &TForm1::LmLED19}, {"LmLED20", &TForm1::LmLED20}, {"LmLED21", &TForm1::LmLED21},
        {"LmLED22", &TForm1::LmLED22}, {"LmLED23", &TForm1::LmLED23}, {"LmLED24", &TForm1::LmLED24},
        {"LmLED25", &TForm1::LmLED25}, {"LmLED26", &TForm1::LmLED26},
    };
    // Linear search where the first match wins. AssignField's result is passed back unchanged.
    for (const auto& led : leds)
        if (name == led.Name)
            return AssignField(this->*led.Field, component, name);
    if (name == "Memo1")
        return AssignField(Memo1, component, name);
    return false;
}

void Unit1Initialization() {}

void Unit1Finalization() {
    // Only the pointer is cleared. The form object is not deleted here.
    Form1 = nullptr;
}

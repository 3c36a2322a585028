#include "app/WidgetsApp.h"

wxIMPLEMENT_APP_NO_MAIN(WidgetsApp);

int main(int argc, char** argv) {
    return wxEntry(argc, argv);
}

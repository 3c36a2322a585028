// The preferences dialog: nineteen checkboxes on two pages over a working copy
// of the settings record. The caller reads m_setting after OK.
#pragma once

#include "settings/uisetting.h"

#include <wx/propdlg.h>

class wxPanel;

class OptionWindow : public wxPropertySheetDialog {
public:
    OptionWindow();  // for the class registry; builds no window
    explicit OptionWindow(wxWindow* parent);
    ~OptionWindow() override;

    wxPanel* CreateUISettingPage(wxWindow* parent);
    wxPanel* CreateAdvancedPage(wxWindow* parent);

    // Checkboxes from m_setting, and m_setting from the checkboxes.
    void LoadSetting();
    void SaveSetting();

    void OnCheckBox(wxCommandEvent& event);

    UI_SETTING m_setting;

private:
    wxDECLARE_DYNAMIC_CLASS(OptionWindow);
    wxDECLARE_EVENT_TABLE();
};

// The preferences dialog: checkboxes on two pages over a working copy of the
// settings record, and on the second the backup's destination and layout.
// The caller reads m_setting, m_layout and m_destination after OK.
#pragma once

#include "settings/backup.h"
#include "settings/uisetting.h"

#include <wx/propdlg.h>

#include <string>

class wxFileDirPickerEvent;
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
    void OnLayout(wxCommandEvent& event);
    void OnDestination(wxFileDirPickerEvent& event);

    UI_SETTING m_setting;
    FolderLayout m_layout = FolderLayout::kArtistAlbumNumbered;
    // The destination as chosen: an absolute folder, or "" for the default
    // ~/iphone.backup.
    std::string m_destination;

private:
    wxDECLARE_DYNAMIC_CLASS(OptionWindow);
    wxDECLARE_EVENT_TABLE();
};

// The preferences dialog.
#include "settings/OptionWindow.h"

#include "settings/preferences.h"

#include <wx/bookctrl.h>
#include <wx/checkbox.h>
#include <wx/filepicker.h>
#include <wx/panel.h>
#include <wx/radiobox.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include <cstring>

namespace {

// Labels as the user sees them, spaces included, indexed by id - ID_PREF_FIRST.
const wxChar* const kLabels[PREF_CHECKBOX_COUNT] = {
    wxT(" Playlist    "),
    wxT(" Artist      "),
    wxT(" Album       "),
    wxT(" Media type  "),
    wxT(" File size"),
    wxT(" Artist      "),
    wxT(" Album       "),
    wxT(" Genre       "),
    wxT(" Media type  "),
    wxT(" Comment     "),
    wxT(" Bitrate     "),
    wxT(" Composer    "),
    wxT(" Grouping    "),
    wxT(" Song ID     "),
    wxT(" Rating      "),
    wxT("  Always overwrite if file already exists."),
    wxT("  Wait for an iPhone at start-up."),
    wxT("  Automatically select songs when added to file list."),
    wxT("  Copy to one folder instead of artist\\album\\."),
};

void AddCheckBox(wxWindow* parent, wxSizer* sizer, int id) {
    sizer->Add(new wxCheckBox(parent, id, kLabels[id - ID_PREF_FIRST]), 0, wxALL, 5);
}

}  // namespace

wxIMPLEMENT_DYNAMIC_CLASS(OptionWindow, wxPropertySheetDialog);

// clang-format off
wxBEGIN_EVENT_TABLE(OptionWindow, wxPropertySheetDialog)
    EVT_COMMAND_RANGE(ID_PREF_FIRST, ID_PREF_LAST, wxEVT_CHECKBOX, OptionWindow::OnCheckBox)
    EVT_RADIOBOX(ID_PREF_LAYOUT, OptionWindow::OnLayout)
    EVT_DIRPICKER_CHANGED(ID_PREF_DESTINATION, OptionWindow::OnDestination)
wxEND_EVENT_TABLE()
// clang-format on

OptionWindow::OptionWindow() {
    std::memset(&m_setting, 0, sizeof m_setting);
}

OptionWindow::OptionWindow(wxWindow* parent) {
    Create(parent, wxID_ANY, wxT("Preferences"), wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE);
    CreateButtons(wxOK | wxCANCEL);
    wxBookCtrlBase* book = GetBookCtrl();
    book->AddPage(CreateUISettingPage(book), wxT("UI settings"), true);
    book->AddPage(CreateAdvancedPage(book), wxT("Advanced"), false);
    LayoutDialog(wxBOTH);

    std::memcpy(&m_setting, &g_ui, sizeof m_setting);
    m_layout = CurrentLayout();
    m_destination = ChosenDestination();
    LoadSetting();
}

OptionWindow::~OptionWindow() {}

wxPanel* OptionWindow::CreateUISettingPage(wxWindow* parent) {
    wxPanel* panel = new wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
    top->Add(new wxStaticText(panel, wxID_ANY, wxT("Change UI settings.")), 0, wxALL, 5);

    wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
    wxStaticBoxSizer* filters = new wxStaticBoxSizer(wxVERTICAL, panel, wxT("Filter windows"));
    for (int id = 6099; id <= 6102; ++id) AddCheckBox(filters->GetStaticBox(), filters, id);
    row->Add(filters, 1, wxEXPAND | wxALL, 5);
    wxStaticBoxSizer* columns = new wxStaticBoxSizer(wxVERTICAL, panel, wxT("File list's items"));
    for (int id = 6103; id <= 6113; ++id) AddCheckBox(columns->GetStaticBox(), columns, id);
    row->Add(columns, 1, wxEXPAND | wxALL, 5);
    top->Add(row, 0, wxEXPAND | wxALL, 5);

    panel->SetSizer(top);
    top->SetSizeHints(panel);
    return panel;
}

wxPanel* OptionWindow::CreateAdvancedPage(wxWindow* parent) {
    wxPanel* panel = new wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);

    wxStaticBoxSizer* backup = new wxStaticBoxSizer(wxVERTICAL, panel, wxT("Backup"));
    wxWindow* box = backup->GetStaticBox();
    backup->Add(new wxStaticText(box, wxID_ANY, wxT("Copy into this folder:")), 0, wxLEFT | wxRIGHT | wxTOP, 5);
    std::string folder, why;
    CurrentDestination(&folder, &why);
    backup->Add(new wxDirPickerCtrl(box, ID_PREF_DESTINATION, wxString::FromUTF8(folder), wxT("Copy into this folder"),
                                    wxDefaultPosition, wxDefaultSize, wxDIRP_USE_TEXTCTRL),
                0, wxEXPAND | wxALL, 5);
    const wxString layouts[] = {wxT("All in that folder"), wxT("Artist / Album / Title"),
                                wxT("Artist / Album / 01 Title (with track numbers)")};
    backup->Add(new wxRadioBox(box, ID_PREF_LAYOUT, wxT("Folders"), wxDefaultPosition, wxDefaultSize, 3, layouts, 1,
                               wxRA_SPECIFY_COLS),
                0, wxEXPAND | wxALL, 5);
    top->Add(backup, 0, wxEXPAND | wxALL, 5);
    for (int id : {6114, 6115, 6116}) AddCheckBox(panel, top, id);
    panel->SetSizer(top);
    top->SetSizeHints(panel);
    return panel;
}

// The boxes are looked up below this dialog only: their ids are the dialog's
// own, not reserved among the program's other windows.
void OptionWindow::LoadSetting() {
    for (int id = ID_PREF_FIRST; id <= ID_PREF_LAST; ++id) {
        wxCheckBox* box = wxDynamicCast(FindWindow(id), wxCheckBox);
        if (box) box->SetValue(ui_word(m_setting, PrefWordOfId(id)) != 0);
    }
    if (wxRadioBox* layout = wxDynamicCast(FindWindow(ID_PREF_LAYOUT), wxRadioBox))
        layout->SetSelection(static_cast<int>(m_layout));
}

void OptionWindow::SaveSetting() {
    for (int id = ID_PREF_FIRST; id <= ID_PREF_LAST; ++id) {
        wxCheckBox* box = wxDynamicCast(FindWindow(id), wxCheckBox);
        if (box) ui_word(m_setting, PrefWordOfId(id)) = box->GetValue() ? 1 : 0;
    }
    // The record's copy flag follows the layout.
    m_setting.copy_to_one_folder = m_layout == FolderLayout::kOneFolder ? 1 : 0;
}

void OptionWindow::OnLayout(wxCommandEvent& event) {
    m_layout = static_cast<FolderLayout>(event.GetSelection());
    SaveSetting();
}

void OptionWindow::OnDestination(wxFileDirPickerEvent& event) {
    m_destination = event.GetPath().utf8_string();
}

void OptionWindow::OnCheckBox(wxCommandEvent&) {
    SaveSetting();
}

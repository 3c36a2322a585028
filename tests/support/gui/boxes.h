// Message boxes answered in place of the user through wx's own test hook:
// run the code under wxTEST_DIALOG with one AnswerBox per box it may show.
#pragma once

#include <wx/msgdlg.h>
#include <wx/richmsgdlg.h>
#include <wx/testing.h>

#include <functional>
#include <vector>

struct ShownBox {
    wxString message, caption;
    long style;
    wxString checkBox;  // a box with a check box (a question with "for the rest"): its text
};

// Any message box, the native one or one with a check box.
class AnswerBox : public wxExpectModalBase<wxMessageDialogBase, AnswerBox> {
public:
    // Records the box in `shown`, runs `whileUp` (what a user might do while
    // the box is up) and answers `answer`, with its check box ticked when
    // `tick` says so.
    AnswerBox(std::vector<ShownBox>* shown, int answer, std::function<void()> whileUp = nullptr,
              std::function<bool()> tick = nullptr)
        : m_shown(shown), m_answer(answer), m_whileUp(std::move(whileUp)), m_tick(std::move(tick)) {}

protected:
    int OnInvoked(wxMessageDialogBase* box) const override {
        ShownBox shown{box->GetMessage(), box->GetTitle(), box->GetMessageDialogStyle(), wxString()};
        auto* rich = dynamic_cast<wxRichMessageDialog*>(box);
        if (rich) shown.checkBox = rich->GetCheckBoxText();
        m_shown->push_back(shown);
        if (m_whileUp) m_whileUp();
        if (rich) rich->ShowCheckBox(rich->GetCheckBoxText(), m_tick && m_tick());
        return m_answer;
    }

private:
    std::vector<ShownBox>* m_shown;
    int m_answer;
    std::function<void()> m_whileUp;
    std::function<bool()> m_tick;
};

// Notes that a dialog of type D was shown, and cancels it.
template <class D>
class NoticeDialog : public wxExpectModalBase<D, NoticeDialog<D>> {
public:
    explicit NoticeDialog(bool* shown) : m_shown(shown) {}

protected:
    int OnInvoked(D*) const override {
        *m_shown = true;
        return wxID_CANCEL;
    }

private:
    bool* m_shown;
};

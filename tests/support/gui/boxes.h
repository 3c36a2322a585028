// Message boxes answered in place of the user through wx's own test hook:
// run the code under wxTEST_DIALOG with one AnswerBox per box it may show.
#pragma once

#include <wx/msgdlg.h>
#include <wx/testing.h>

#include <functional>
#include <vector>

struct ShownBox {
    wxString message, caption;
    long style;
};

class AnswerBox : public wxExpectModalBase<wxMessageDialog, AnswerBox> {
public:
    // Records the box in `shown`, runs `whileUp` (what a user might do while
    // the box is up) and answers `answer`.
    AnswerBox(std::vector<ShownBox>* shown, int answer, std::function<void()> whileUp = nullptr)
        : m_shown(shown), m_answer(answer), m_whileUp(std::move(whileUp)) {}

protected:
    int OnInvoked(wxMessageDialog* box) const override {
        m_shown->push_back({box->GetMessage(), box->GetTitle(), box->GetMessageDialogStyle()});
        if (m_whileUp) m_whileUp();
        return m_answer;
    }

private:
    std::vector<ShownBox>* m_shown;
    int m_answer;
    std::function<void()> m_whileUp;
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

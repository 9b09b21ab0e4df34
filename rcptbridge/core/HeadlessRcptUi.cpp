/*
 * Writes the form's changes to a stream as plain lines. FieldsChanged prints only the memo lines
 * not printed yet, and prints the status line only when it changes. A question or the setup dialog
 * is answered false at once, with a line saying so.
 */
#include "rcptbridge/core/HeadlessRcptUi.h"

namespace kestrelon::rcpt {

// Each line is flushed at once, so someone watching the stream sees progress as it happens.
void HeadlessRcptUi::Line(const QString &text) {
    std::fprintf(out_, "rcptbridge: %s\n", text.toLocal8Bit().constData());
    std::fflush(out_);
}

void HeadlessRcptUi::FieldsChanged(const TRcptFields &fields) {
    // The memo only grows between clears; a shorter one was cleared and starts again.
    if (fields.Memo1.size() < memoShown_)
        memoShown_ = 0;
    for (; memoShown_ < fields.Memo1.size(); ++memoShown_)
        Line(fields.Memo1[memoShown_]);
    if (fields.StatusBar1 != status_) {
        status_ = fields.StatusBar1;
        if (!status_.isEmpty())
            Line(QStringLiteral("[") + status_ + QStringLiteral("]"));
    }
}

bool HeadlessRcptUi::Question(const QString &text) {
    Line(text + QStringLiteral(" No (nobody is there to answer)"));
    return false;
}

void HeadlessRcptUi::ShowError(const QString &text) {
    Line(QStringLiteral("error: ") + text);
}

bool HeadlessRcptUi::OpenSetup() {
    Line(QStringLiteral("the setup dialog needs a display; the settings stay as they are"));
    return false;
}

}  // namespace kestrelon::rcpt

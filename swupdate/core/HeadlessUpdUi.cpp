#include "swupdate/core/HeadlessUpdUi.h"

namespace kestrelon::swupdate {

void HeadlessUpdUi::Line(const QString &text) {
    std::fprintf(out_, "swupdate: %s\n", text.toLocal8Bit().constData());
    std::fflush(out_);
}

void HeadlessUpdUi::FieldsChanged(const TUpdFields &fields) {
    // The log only grows between clears; a shorter one was cleared and starts again.
    if (fields.Memo1.size() < memoShown_)
        memoShown_ = 0;
    for (; memoShown_ < fields.Memo1.size(); ++memoShown_) {
        lastLine_ = fields.Memo1[memoShown_];
        Line(lastLine_);
    }
    // Most status texts are also log lines, and were just written.
    if (fields.StatusBar1 != status_) {
        status_ = fields.StatusBar1;
        if (!status_.isEmpty() && status_ != lastLine_)
            Line(QStringLiteral("[") + status_ + QStringLiteral("]"));
    }
}

void HeadlessUpdUi::ShowError(const QString &text) {
    Line(QStringLiteral("error: ") + text);
}

}  // namespace kestrelon::swupdate

#pragma once

// The UI port without a window: the log's lines and the status line go to standard error as
// they come, and an error is written there instead of shown in a message box.

#include "swupdate/core/UpdUi.h"

#include <cstdio>

namespace kestrelon::swupdate {

class HeadlessUpdUi : public UpdUi {
public:
    explicit HeadlessUpdUi(std::FILE *out = stderr) : out_(out) {}

    void FieldsChanged(const TUpdFields &fields) override;
    void ShowError(const QString &text) override;
    void CloseWindow() override {}

private:
    void Line(const QString &text);

    std::FILE *out_;
    qsizetype memoShown_ = 0;
    QString lastLine_;
    QString status_;
};

}  // namespace kestrelon::swupdate

#pragma once

// The UI port without a window: protocol and progress lines and the status line go to standard
// error as they come, a question takes its safe answer (No), and no dialog opens.

#include "rcptbridge/core/RcptUi.h"

#include <cstdio>

namespace kestrelon::rcpt {

class HeadlessRcptUi : public RcptUi {
public:
    explicit HeadlessRcptUi(std::FILE *out = stderr) : out_(out) {}

    void FieldsChanged(const TRcptFields &fields) override;
    bool Question(const QString &text) override;
    void ShowError(const QString &text) override;
    bool OpenSetup() override;
    bool HasOperator() const override { return false; }
    void CloseWindow() override { closed_ = true; }

    bool Closed() const { return closed_; }

private:
    void Line(const QString &text);

    std::FILE *out_;
    qsizetype memoShown_ = 0;
    QString status_;
    bool closed_ = false;
};

}  // namespace kestrelon::rcpt

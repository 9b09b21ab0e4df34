#pragma once

// Everything RcptBridge shows or asks goes through this port, so the core never knows whether
// a window exists. Calls come from the thread that runs the form's operations.

#include "rcptbridge/core/ReceiptList.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace kestrelon::rcpt {

// The window's state as the form last left it: a consistent copy.
struct TRcptFields {
    QStringList Memo1;               // protocol and progress lines
    QList<ReceiptListing> StringGrid1;  // the receipt rows below the header row
    bool ListShown = false;          // the list in the memo's place
    bool LogonShown = true;          // Edit1 and Edit2
    QString Edit1;                   // user ID
    QString Edit2;                   // password
    bool OkEnabled = false;          // BitBtn1
    QString StatusBar1;
};

class RcptUi {
public:
    virtual ~RcptUi() = default;

    virtual void FieldsChanged(const TRcptFields &fields) = 0;
    // A Yes/No question; false when nobody can answer.
    virtual bool Question(const QString &text) = 0;
    // The standard error message box.
    virtual void ShowError(const QString &text) = 0;
    // The setup dialog; true once it closed with OK (the settings are saved by then).
    virtual bool OpenSetup() = 0;
    virtual bool HasOperator() const = 0;
    // Closes the window, which ends the program.
    virtual void CloseWindow() = 0;
};

}  // namespace kestrelon::rcpt

#pragma once

// Everything SwUpdate shows goes through this port, so the core never knows whether a window
// exists. Calls come from the thread that runs the form's operations.

#include <QString>
#include <QStringList>

namespace kestrelon::swupdate {

// The window's state as the form last left it: a consistent copy.
struct TUpdFields {
    QStringList Memo1;           // the FTP conversation and what came of it
    bool ImageShown = false;     // Image1 in the log's place
    QString Label1;              // empty until an update
    bool Button1Enabled = true;  // DownLoad
    QString StatusBar1;
};

class UpdUi {
public:
    virtual ~UpdUi() = default;

    virtual void FieldsChanged(const TUpdFields &fields) = 0;
    // The standard error message box; returns once it is confirmed.
    virtual void ShowError(const QString &text) = 0;
    // Closes the window, which ends the program.
    virtual void CloseWindow() = 0;
};

}  // namespace kestrelon::swupdate

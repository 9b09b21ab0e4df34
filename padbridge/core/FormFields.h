#pragma once

#include <QString>
#include <QStringList>

namespace kestrelon {

// A copy of the main window's fields as a window shows them, taken under the request lock,
// so a window can draw them without ever waiting for that lock.
struct TFormFields {
    QString EditSigId;
    QString EditAmt;
    QString EditTermID;
    QString EditURL;
    QString EditPort;
    QString EditCardNbr;
    QString EditExpire;
    QStringList ComboBox1Items;
    int ComboBox1Index = -1;
    QStringList RadioGroup1Items;
    int RadioGroup1Index = -1;
    bool TestMode = false;
    bool Button1Visible = false;
    bool Button1Enabled = true;
    bool RadioGroup1Enabled = false;
    bool EditAmtEnabled = false;
    bool EditSigIdEnabled = false;
    bool EditCardNbrVisible = false;
    bool EditCardNbrMasked = true;
    bool EditExpireVisible = false;
    bool Label4Visible = false;
    bool Label5Visible = false;
};

}  // namespace kestrelon

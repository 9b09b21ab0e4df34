// The Help menu's update check on the state object: the conversation goes to the activity list
// and the log, the answers through the UI port.

#include "config/Paths.h"
#include "padbridge/core/MainForm.h"
#include "padbridge/core/UpdateCheck.h"

#include <QFileInfo>

namespace kestrelon {

void TMainForm::Checkforupdates1Click() {
    TestStatus("Checkforupdates1Click");
    ListBox1.clear();
    NotifyList();
    const UpdateHost host = SettingsAvailable ? ReadUpdateHost(*Settings) : UpdateHost();
    const QString program = options_.exeDir + QFileInfo(ExePath()).fileName();
    const UpdateCheckResult r =
        CheckForUpdate(program, host, [this](const QString &line) { AddFtpLine(line); });
    switch (r.outcome) {
    case UpdateCheckResult::Failed:
        WriteLog(r.error);
        ui_.MessageBox(r.error);
        return;
    case UpdateCheckResult::NoVersionFile:
        // Nothing to compare with; the activity list shows the host's answer.
        AddFtpLine(QStringLiteral("No update check: ") + r.error);
        return;
    case UpdateCheckResult::Current:
        ui_.MessageBox(CurrentVersionText(r.running));
        return;
    case UpdateCheckResult::Newer:
        break;
    }
    if (UpdatesAppliedByUnit(program)) {
        // SwUpdate could not replace an installed program, nor may this account.
        const QString text = PublishedForUnitText(r.published);
        WriteLog(text);
        if (ui_.HasOperator())
            ui_.MessageBox(text);
        return;
    }
    if (!ui_.Question(NewerVersionQuestion(), false))
        return;
    QString error;
    if (!StartUpdater(program, r.running, &error)) {
        // Ending now would leave the till with neither the old program nor a new one.
        WriteLog(error);
        ui_.MessageBox(error);
        return;
    }
    WriteLog(QStringLiteral("Handing over to SwUpdate for version %1").arg(r.published));
    emit CloseRequested();
}

}  // namespace kestrelon

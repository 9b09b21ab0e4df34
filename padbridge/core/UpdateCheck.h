#pragma once

// Asks the update host for the newest published version of a program and, when the operator
// wants it, hands over to SwUpdate, which replaces the program and starts it again. An
// installed program is never replaced this way: kestrelon-update.service does that, checking
// signatures as root, and PadBridge only reports what is published.

#include "config/Update.h"

#include <QString>

#include <functional>

namespace kestrelon {

struct UpdateCheckResult {
    enum Outcome {
        Current,        // the running version is the newest
        Newer,          // the host publishes a newer one
        NoVersionFile,  // the host gave no version file: nothing to compare
        Failed,         // no version information of our own, no update host, or no connection
    };
    Outcome outcome = Failed;
    QString running;    // the program's own file version
    QString published;  // the first line of the version file
    QString error;      // what failed, for Failed and NoVersionFile
};

// Fetches the version file of `programPath` from the update host (active FTP, the fixed
// log-on and folder) into the mapped "C:\tmp\" and compares. `trace` gets every protocol line,
// the password masked.
UpdateCheckResult CheckForUpdate(const QString &programPath, const UpdateHost &host,
                                 const std::function<void(const QString &)> &trace);

// "The application version <v> is the current version"
QString CurrentVersionText(const QString &running);
// "Newer version is available.  Exit program and download now?"
QString NewerVersionQuestion();

// Whether `programPath` is an installed copy, whose updates kestrelon-update.service applies:
// its data folder is kept apart from it ($KESTRELON_DATA names a folder other than the
// program's), or this account cannot write the program's folder, so SwUpdate could not
// replace the program from here anyway.
bool UpdatesAppliedByUnit(const QString &programPath);
// What is said instead of the question on an installed copy: "Version <v> is published; on
// this machine kestrelon-update.service installs it ..."
QString PublishedForUnitText(const QString &published);

// Starts SwUpdate from the program's folder with the program's path and its running version,
// not waiting for it. False, with the reason in `error`, when it could not be started.
bool StartUpdater(const QString &programPath, const QString &runningVersion, QString *error);

}  // namespace kestrelon

#pragma once

// The setup dialogs' lists: the host systems configured here and the data libraries found on
// the chosen system, listed with the host's list APIs (QUSCRTUS, QUSLOBJ, QUSRTVUS, QUSDLTUS)
// through a user space QTEMP/OBJLIST of 11264 bytes. Shared by both programs, each with its
// own selection rule.

#include "hostlink/HostSystem.h"
#include "hostlink/Program.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>

namespace kestrelon::hostlink {

enum class Lister { PadBridge, RcptBridge };

// [Transfer] Host first, then the comma-separated names of [Transfer] Systems, trimmed, empty
// and repeated names (without regard to case) left out. The default system name is Host.
QStringList SystemNames(const QString &host, const QString &systems);

// A drop-down list as the dialog holds it.
struct ComboList {
    QStringList Items;
    int Selected = -1;
    QString Text;
};

// PadBridge keeps an "Object Library" that, trimmed, is exactly 7 characters long, contains
// "CO", and has "DATA" first at position 3 or later (1-based). RcptBridge keeps an "Object
// Name" that is not empty and contains "DATA".
bool KeepLibrary(Lister lister, const QString &name);

// The entries of a retrieved user space (OBJL0100): name, library and type of each, trimmed,
// for the entries lying wholly within `space`. Throws HostError for a header that does not
// fit.
struct ListedObject {
    QString Name;
    QString Library;
    QString Type;
};
QList<ListedObject> ParseObjectList(const QByteArray &space, const TextCodec &codec = TextCodec());

// A listing error as RcptBridge's error dialog shows it.
struct HostErrorReport {
    QString Text;               // the error's text
    int HelpContext = 0;        // our errors carry none: 0
    bool HasErrorList = false;  // CreateUserSpace, ListObjectsToSpace, DeleteUserSpace only
    int ReturnCode = 0;         // of the failed program call; 0 when the call did not return one
    QStringList Messages;       // the call's messages, first to last
};

// The module state of the listing unit: system, program and command objects and the flags.
class HostCatalog {
public:
    HostCatalog(Lister lister, SignOn signOn, HostOptions options, QString host, QString systems);

    // The system list, defining the system object (LoadSystemNames). Throws on failure after
    // leaving `current` alone in the list, selected (PadBridge's fallback).
    void LoadSystemNames(ComboList &combo, const QString &current);
    // The data libraries of the defined system (LoadDataLibraries).
    void LoadDataLibraries(ComboList &combo, const QString &current);
    // Defines the system object for `name` unless it is already defined for exactly that name
    // (the system change of the setup dialog, step 4).
    void DefineSystem(const QString &name);

    bool ListObjects(const QString &name, const QString &library, const QString &type);
    void CreateUserSpace();
    void ListObjectsToSpace(const QString &name, const QString &library, const QString &type);
    void RetrieveList(ComboList &combo, const QString &current);
    void DeleteUserSpace();

    // Errors that PadBridge shows in its standard message box (and RcptBridge in its error
    // dialog) without passing them on.
    std::function<void(const QString &)> ShowError;
    // RcptBridge: each error as a whole report, taken before ShowError when set.
    std::function<void(const HostErrorReport &)> ShowErrorReport;

    bool SystemListLoaded = false;  // PadBridge's system-list flag
    bool SystemDefined = false;
    bool UserSpaceCreated = false;
    std::shared_ptr<AS400System> System() const { return system_; }

private:
    void Report(const std::exception &e, bool errorList) const;

    Lister lister_;
    SignOn signOn_;
    HostOptions options_;
    QString host_;
    QString systems_;
    std::shared_ptr<AS400System> system_;
    std::unique_ptr<Program> program_;
};

}  // namespace kestrelon::hostlink

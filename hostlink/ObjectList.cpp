/*
 * Lists host objects through the user-space APIs for a HostCatalog that fills combo lists. A
 * listing makes four program calls on one system: create the user space OBJLIST in QTEMP, list
 * matching objects into it, retrieve its first kUserSpaceSize bytes and delete it. ParseObjectList
 * then reads the list header and entries, and KeepLibrary filters the names by Lister. QTEMP
 * belongs to the host job, so UserSpaceCreated tracks whether the current job holds the space;
 * DefineSystem resets it for a new system. Errors go to Report, and whether a method also rethrows
 * depends on the lister.
 */
#include "hostlink/ObjectList.h"

#include "hostlink/ObjectListCalls.h"

#include <string>

namespace kestrelon::hostlink {

namespace {

// A qualified object name: 10 bytes of name, then 10 of library, both blank-padded.
QByteArray QualifiedName(const QString &name, const QString &library, const TextCodec &codec) {
    // Both halves are 10-byte blank-padded text, e.g. OBJLIST, then QTEMP followed by five blanks.
    Structure s;
    s.AddField(QStringLiteral("name"), 10);
    s.AddField(QStringLiteral("library"), 10);
    const StringConverter text(10, codec);
    s.SetField(QStringLiteral("name"), text.ToBytes(name));
    s.SetField(QStringLiteral("library"), text.ToBytes(library));
    return s.Bytes();
}

void Input(ProgramParameters &list, const QString &name, int length, const QByteArray &value) {
    list.Append(name, Direction::Input, length).Value = value;
}

QByteArray Text(const QString &text, int length, const TextCodec &codec) {
    return StringConverter(length, codec).ToBytes(text);
}

const QString kSpaceName = QStringLiteral("OBJLIST");
const QString kSpaceLibrary = QStringLiteral("QTEMP");

}  // namespace

// Six input parameters in call order: the space's qualified name, a blank attribute, its size, a
// single X'00' initial value, *ALL authority and a description.
ProgramParameters CreateUserSpaceParameters(const TextCodec &codec) {
    ProgramParameters p;
    Input(p, QStringLiteral("name"), 20, QualifiedName(kSpaceName, kSpaceLibrary, codec));
    Input(p, QStringLiteral("attributes"), 10, Text(QString(), 10, codec));
    Input(p, QStringLiteral("size"), 4, LongConverter::ToBytes(kUserSpaceSize));
    Input(p, QStringLiteral("value"), 1, QByteArray(1, '\0'));
    Input(p, QStringLiteral("authority"), 10, Text(QStringLiteral("*ALL"), 10, codec));
    Input(p, QStringLiteral("description"), 50, Text(QStringLiteral("AS/400 object list"), 50, codec));
    return p;
}

// name, library and type may be generic values such as CO* or *ALLUSR; each is blank-padded or cut
// to its length.
ProgramParameters ListObjectsParameters(const QString &name, const QString &library,
                                        const QString &type, const TextCodec &codec) {
    ProgramParameters p;
    Input(p, QStringLiteral("user space name"), 20, QualifiedName(kSpaceName, kSpaceLibrary, codec));
    Input(p, QStringLiteral("format"), 8, Text(QStringLiteral("OBJL0100"), 8, codec));
    Input(p, QStringLiteral("objects to list"), 20, QualifiedName(name, library, codec));
    Input(p, QStringLiteral("object type"), 10, Text(type, 10, codec));
    // Zero bytes provided: the API signals its errors instead of returning them here.
    Input(p, QStringLiteral("error code"), 4, LongConverter::ToBytes(0));
    return p;
}

// Retrieval starts at offset 1, the space's first byte, and asks for kUserSpaceSize bytes into the
// single output parameter "data".
ProgramParameters RetrieveUserSpaceParameters(const TextCodec &codec) {
    ProgramParameters p;
    Input(p, QStringLiteral("name"), 20, QualifiedName(kSpaceName, kSpaceLibrary, codec));
    Input(p, QStringLiteral("offset"), 4, LongConverter::ToBytes(1));
    Input(p, QStringLiteral("length"), 4, LongConverter::ToBytes(kUserSpaceSize));
    p.Append(QStringLiteral("data"), Direction::Output, kUserSpaceSize);
    return p;
}

ProgramParameters DeleteUserSpaceParameters(const TextCodec &codec) {
    ProgramParameters p;
    Input(p, QStringLiteral("name"), 20, QualifiedName(kSpaceName, kSpaceLibrary, codec));
    Input(p, QStringLiteral("error code"), 4, LongConverter::ToBytes(0));
    return p;
}

// Host first, then each comma-separated entry, trimmed; empty entries and names already present in
// any letter case are dropped. Host "sysa" and systems "SYSA, sysb,,sysb" give sysa and sysb.
QStringList SystemNames(const QString &host, const QString &systems) {
    QStringList names;
    const auto add = [&names](const QString &candidate) {
        const QString name = candidate.trimmed();
        if (name.isEmpty() || names.contains(name, Qt::CaseInsensitive))
            return;
        names.append(name);
    };
    add(host);
    for (const QString &s : systems.split(QLatin1Char(',')))
        add(s);
    return names;
}

// RcptBridge keeps any name containing DATA. The other lister keeps trimmed names of exactly seven
// characters that contain CO and have DATA at index 2 or later: CODATA1 passes, XDATACO fails
// (DATA at index 1).
bool KeepLibrary(Lister lister, const QString &name) {
    if (lister == Lister::RcptBridge)
        return !name.isEmpty() && name.contains(QLatin1String("DATA"));
    const QString t = name.trimmed();
    return t.size() == 7 && t.contains(QLatin1String("CO")) &&
           t.indexOf(QLatin1String("DATA")) >= 2;
}

// The four header fields follow 124 bytes of filler, ending at byte 140.
QList<ListedObject> ParseObjectList(const QByteArray &space, const TextCodec &codec) {
    Structure header;
    header.AddField(QString(), 124);
    header.AddField(QStringLiteral("OffsetOfList"), 4);
    header.AddField(QStringLiteral("SizeOfList"), 4);
    header.AddField(QStringLiteral("NumberOfListEntries"), 4);
    header.AddField(QStringLiteral("SizeOfListEntry"), 4);
    if (space.size() < header.Length())
        throw HostError("The object list is " + std::to_string(space.size()) +
                        " bytes long, shorter than its header");
    header.SetBytes(space);
    const int32_t offset = LongConverter::FromBytes(header.Field(QStringLiteral("OffsetOfList")));
    const int32_t count = LongConverter::FromBytes(header.Field(QStringLiteral("NumberOfListEntries")));
    const int32_t size = LongConverter::FromBytes(header.Field(QStringLiteral("SizeOfListEntry")));

    Structure entry;
    entry.AddField(QStringLiteral("Object Name"), 10);
    entry.AddField(QStringLiteral("Object Library"), 10);
    entry.AddField(QStringLiteral("Object Type"), 10);
    // The list must start at or past byte 140, the count must not be negative, and each entry must
    // be at least 30 bytes.
    if (offset < header.Length() || count < 0 || size < entry.Length())
        throw HostError("The object list's header does not fit: list at " + std::to_string(offset) +
                        ", " + std::to_string(count) + " entries of " + std::to_string(size) + " bytes");

    StringConverter text(10, codec);
    text.TrimOnRead = true;
    QList<ListedObject> out;
    // 64-bit arithmetic keeps offset + k * size from overflowing; with offset 256 and size 30,
    // entry 2 starts at 316.
    for (int64_t k = 0; k < count; ++k) {
        const int64_t at = int64_t(offset) + k * size;
        if (at + size > space.size())
            break;  // entries beyond the retrieved bytes are not read
        // Each entry is cut to the 30-byte layout, so bytes past the three fields are ignored.
        entry.SetBytes(space.mid(qsizetype(at), size));
        out.append(ListedObject{text.FromBytes(entry.Field(QStringLiteral("Object Name"))),
                                text.FromBytes(entry.Field(QStringLiteral("Object Library"))),
                                text.FromBytes(entry.Field(QStringLiteral("Object Type")))});
    }
    return out;
}

HostCatalog::HostCatalog(Lister lister, SignOn signOn, HostOptions options, QString host,
                         QString systems)
    : lister_(lister), signOn_(std::move(signOn)), options_(options), host_(std::move(host)),
      systems_(std::move(systems)) {}

namespace {

[[noreturn]] void NoSystem() {
    throw HostError("No host system is defined");
}

}  // namespace

void HostCatalog::Report(const std::exception &e, bool errorList) const {
    const QString text = QString::fromUtf8(e.what());
    // RcptBridge with a report callback gets the full report; otherwise the plain text goes to
    // ShowError, and nothing is shown when neither callback is set.
    if (lister_ == Lister::RcptBridge && ShowErrorReport) {
        HostErrorReport report;
        report.Text = text;
        report.HasErrorList = errorList;
        // Only a call the host answered has a return code and messages; a connection or
        // sign-on that failed leaves the list empty.
        if (const auto *call = dynamic_cast<const ProgramCallError *>(&e); call && errorList) {
            report.ReturnCode = call->ReturnCode;
            report.Messages = call->Messages;
        }
        ShowErrorReport(report);
        return;
    }
    if (ShowError)
        ShowError(text);
}

// Clears the combo and the current system first; Selected becomes the index of the case-sensitive
// match of current. A non-empty text (current, else the trimmed host) gets a new system and
// Program, without connecting.
void HostCatalog::LoadSystemNames(ComboList &combo, const QString &current) {
    if (lister_ == Lister::PadBridge)
        SystemListLoaded = true;
    try {
        combo.Items.clear();
        combo.Selected = -1;
        system_.reset();
        program_.reset();
        const QStringList names = SystemNames(host_, systems_);
        for (qsizetype i = 0; i < names.size(); ++i) {
            combo.Items.append(names[i]);
            if (names[i] == current)
                combo.Selected = int(i);
        }
        combo.Text = current.isEmpty() ? host_.trimmed() : current;
        if (!combo.Text.isEmpty()) {
            system_ = std::make_shared<AS400System>(combo.Text, signOn_, options_);
            program_ = std::make_unique<Program>(system_);
        }
    } catch (const std::exception &e) {
        // RcptBridge reports and returns with the combo as far as it got; the other lister puts
        // back current alone, clears SystemListLoaded and rethrows.
        if (lister_ == Lister::RcptBridge) {
            Report(e, false);
            return;
        }
        combo.Items = QStringList{current};
        combo.Selected = 0;
        combo.Text = current;
        SystemListLoaded = false;
        throw;
    }
}

// PadBridge looks for U4CONST files in all user libraries and keeps their library names; the other
// lister looks for CO* libraries in QSYS. The space is deleted whether or not listing succeeded.
void HostCatalog::LoadDataLibraries(ComboList &combo, const QString &current) {
    const bool listed = lister_ == Lister::PadBridge
                            ? ListObjects(QStringLiteral("U4CONST"), QStringLiteral("*ALLUSR"),
                                          QStringLiteral("*FILE"))
                            : ListObjects(QStringLiteral("CO*"), QStringLiteral("QSYS"),
                                          QStringLiteral("*LIB"));
    if (listed)
        RetrieveList(combo, current);
    DeleteUserSpace();
}

// The same name keeps the system and its UserSpaceCreated; a new name means a new host job, so the
// space must be created again.
void HostCatalog::DefineSystem(const QString &name) {
    if (system_ && system_->Name() == name)
        return;
    UserSpaceCreated = false;
    system_ = std::make_shared<AS400System>(name, signOn_, options_);
    program_ = std::make_unique<Program>(system_);
    SystemDefined = true;
}

// Both called methods catch their own errors, except CreateUserSpace under PadBridge; false comes
// from an exception that escapes them.
bool HostCatalog::ListObjects(const QString &name, const QString &library, const QString &type) {
    try {
        if (!UserSpaceCreated)
            CreateUserSpace();
        ListObjectsToSpace(name, library, type);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

void HostCatalog::CreateUserSpace() {
    // Set before the call: a create that failed is not tried again in this host job, and the
    // listing goes on into whatever space the job already holds.
    UserSpaceCreated = true;
    try {
        if (!program_)
            NoSystem();
        program_->Library = QStringLiteral("QSYS");
        program_->Name = QStringLiteral("QUSCRTUS");
        ProgramParameters p = CreateUserSpaceParameters(TextCodec(options_.Ccsid));
        program_->Call(p);
    } catch (const std::exception &e) {
        // PadBridge rethrows, so ListObjects returns false; other listers report it and go on to
        // list.
        if (lister_ == Lister::PadBridge)
            throw;
        Report(e, true);
    }
}

void HostCatalog::ListObjectsToSpace(const QString &name, const QString &library,
                                     const QString &type) {
    try {
        if (!program_)
            NoSystem();
        program_->Library = QStringLiteral("QSYS");
        program_->Name = QStringLiteral("QUSLOBJ");
        ProgramParameters p = ListObjectsParameters(name, library, type, TextCodec(options_.Ccsid));
        program_->Call(p);
    } catch (const std::exception &e) {
        Report(e, true);
    }
}

// Selected follows the last kept name equal to current. An empty current undoes any selection and
// clears the text; a current that is not found leaves combo.Text as it was.
void HostCatalog::RetrieveList(ComboList &combo, const QString &current) {
    try {
        if (!program_)
            NoSystem();
        program_->Library = QStringLiteral("QSYS");
        program_->Name = QStringLiteral("QUSRTVUS");
        const TextCodec codec(options_.Ccsid);
        ProgramParameters p = RetrieveUserSpaceParameters(codec);
        program_->Call(p);
        // After Call, the output parameter's Value holds the retrieved bytes.
        const QList<ListedObject> objects = ParseObjectList(p[QStringLiteral("data")].Value, codec);
        combo.Items.clear();
        combo.Selected = -1;
        for (const ListedObject &o : objects) {
            const QString name = lister_ == Lister::PadBridge ? o.Library : o.Name;
            if (!KeepLibrary(lister_, name))
                continue;
            combo.Items.append(name);
            if (name == current) {
                combo.Selected = int(combo.Items.size() - 1);  // the last match wins
                combo.Text = name;
            }
        }
        if (current.isEmpty()) {
            combo.Selected = -1;
            combo.Text.clear();
        }
    } catch (const std::exception &e) {
        Report(e, false);
    }
}

// UserSpaceCreated is set first and cleared only once the delete returns, so after a failed delete
// the job counts as holding the space and the next listing skips the create.
void HostCatalog::DeleteUserSpace() {
    UserSpaceCreated = true;
    try {
        if (!program_)
            NoSystem();
        program_->Library = QStringLiteral("QSYS");
        program_->Name = QStringLiteral("QUSDLTUS");
        ProgramParameters p = DeleteUserSpaceParameters(TextCodec(options_.Ccsid));
        program_->Call(p);
        UserSpaceCreated = false;
    } catch (const std::exception &e) {
        Report(e, true);
    }
}

}  // namespace kestrelon::hostlink

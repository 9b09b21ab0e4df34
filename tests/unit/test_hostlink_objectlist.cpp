// The setup lists' rules and the list APIs' bytes: library selection, system names, the user
// space read back, the parameter lists, and the reply queue's name.
#include "hostlink/DataQueue.h"
#include "hostlink/ObjectList.h"
#include "hostlink/ObjectListCalls.h"

#include <gtest/gtest.h>

#include <memory>

using namespace kestrelon::hostlink;

namespace {

QByteArray H(const char *hex) {
    return QByteArray::fromHex(hex);
}

QByteArray Text(const char *text, int length) {
    return StringConverter(length).ToBytes(QString::fromLatin1(text));
}

// A user space as QUSLOBJ leaves it: the generic header, then OBJL0100 entries of `entrySize`
// bytes from `offset`.
QByteArray Space(int offset, int entrySize, const QList<std::pair<const char *, const char *>> &entries,
                 int declared = -1, int spaceSize = 11264) {
    QByteArray s(spaceSize, '\0');
    const auto put = [&s](int at, const QByteArray &b) { s.replace(at, b.size(), b); };
    put(124, LongConverter::ToBytes(offset));
    put(128, LongConverter::ToBytes(int32_t(entries.size()) * entrySize));
    put(132, LongConverter::ToBytes(declared == -1 ? int32_t(entries.size()) : declared));
    put(136, LongConverter::ToBytes(entrySize));
    for (qsizetype k = 0; k < entries.size(); ++k) {
        const int at = offset + int(k) * entrySize;
        if (at + entrySize > s.size())
            break;
        put(at, Text(entries[k].first, 10) + Text(entries[k].second, 10) + Text("*FILE", 10));
    }
    return s;
}

}  // namespace

TEST(ObjectList, LibrarySelection) {
    const struct {
        Lister lister;
        const char *name;
        bool kept;
    } cases[] = {
        {Lister::PadBridge, "CODATA1", true},
        {Lister::PadBridge, "CODATA1   ", true},  // trimmed first
        {Lister::PadBridge, "XCODATA", true},    // DATA at position 4
        {Lister::PadBridge, "DATACO1", false},   // DATA at position 1
        {Lister::PadBridge, "CDATACO", false},   // DATA at position 2
        {Lister::PadBridge, "COXDATA1", false},  // 8 characters
        {Lister::PadBridge, "COXDAT", false},    // 6 characters
        {Lister::PadBridge, "XXDATAX", false},   // no CO
        {Lister::PadBridge, "ZIRUVUZ", false},
        {Lister::PadBridge, "codata1", false},   // host names are upper case
        {Lister::RcptBridge, "CODATA1", true},
        {Lister::RcptBridge, "COXDATA1", true},  // any length
        {Lister::RcptBridge, "DATA", true},
        {Lister::RcptBridge, "COMAIN", false},
        {Lister::RcptBridge, "", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(KeepLibrary(c.lister, c.name), c.kept)
            << (c.lister == Lister::PadBridge ? "PadBridge " : "RcptBridge ") << c.name;
}

TEST(ObjectList, SystemNames) {
    const struct {
        const char *host;
        const char *systems;
        QStringList names;
    } cases[] = {
        {"AS400A", "", {"AS400A"}},
        {"AS400A", " AS400B , ,as400a,AS400C,as400b", {"AS400A", "AS400B", "AS400C"}},
        {"", "AS400B", {"AS400B"}},
        {" AS400A ", "AS400A ", {"AS400A"}},
        {"", "", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SystemNames(c.host, c.systems), c.names) << c.host << " | " << c.systems;
}

TEST(ObjectList, OutputQueueName) {
    const struct {
        const char *input;
        const char *output;
    } cases[] = {
        {"PADQ", "PADQO"},
        {"ABCDEFGHI", "ABCDEFGHIO"},
        {"ABCDEFGHIJ", "ABCDEFGHIO"},
        {"PADQ  ", "PADQO"},
        {"A", "AO"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(OutputQueueName(c.input), c.output) << c.input;
}

TEST(ObjectList, ParseObjectListReadsTheEntriesWithinTheSpace) {
    const QList<std::pair<const char *, const char *>> entries = {
        {"U4CONST", "ZIRUVUZ"}, {"U4CONST", "CODATA1"}, {"U4CONST", "DATACO1"}};
    // Entries larger than OBJL0100's 30 bytes, at an offset past the header.
    QList<ListedObject> got = ParseObjectList(Space(192, 32, entries));
    ASSERT_EQ(got.size(), 3);
    EXPECT_EQ(got[1].Name, "U4CONST");
    EXPECT_EQ(got[1].Library, "CODATA1");
    EXPECT_EQ(got[1].Type, "*FILE");
    EXPECT_EQ(got[2].Library, "DATACO1");

    // More entries declared than the retrieved bytes hold: the ones lying past the end are
    // not read.
    got = ParseObjectList(Space(192, 30, entries, 400, 192 + 2 * 30 + 29));
    EXPECT_EQ(got.size(), 2);
    EXPECT_TRUE(ParseObjectList(Space(192, 30, {})).isEmpty());

    const QByteArray broken[] = {
        QByteArray(139, '\0'),                       // no room for the header
        Space(100, 30, entries),                     // list inside the header
        Space(192, 20, entries),                     // entries smaller than OBJL0100
        Space(192, 30, entries, -5),                 // negative count
    };
    for (const QByteArray &b : broken)
        EXPECT_THROW(ParseObjectList(b), HostError);
}

TEST(ObjectList, ApiParameterListsByteForByte) {
    const TextCodec codec;
    const QByteArray space = Text("OBJLIST", 10) + Text("QTEMP", 10);
    const auto check = [](ProgramParameters p, const QList<std::tuple<const char *, Direction, int, QByteArray>> &want) {
        ASSERT_EQ(p.All().size(), want.size());
        for (qsizetype i = 0; i < want.size(); ++i) {
            const auto &[name, dir, length, value] = want[i];
            const ProgramParameter &got = p.All()[i];
            EXPECT_EQ(got.Name, name);
            EXPECT_EQ(got.Dir, dir) << name;
            EXPECT_EQ(got.Length, length) << name;
            EXPECT_EQ(got.Value, value) << name;
        }
    };
    check(CreateUserSpaceParameters(codec),
          {{"name", Direction::Input, 20, space},
           {"attributes", Direction::Input, 10, QByteArray(10, '\x40')},
           {"size", Direction::Input, 4, H("00002C00")},
           {"value", Direction::Input, 1, H("00")},
           {"authority", Direction::Input, 10, H("5CC1D3D3 404040404040")},
           {"description", Direction::Input, 50, Text("AS/400 object list", 50)}});
    check(ListObjectsParameters("U4CONST", "*ALLUSR", "*FILE", codec),
          {{"user space name", Direction::Input, 20, space},
           {"format", Direction::Input, 8, H("D6C2D1D3F0F1F0F0")},
           {"objects to list", Direction::Input, 20,
            H("E4F4C3D6D5E2E3 404040 5CC1D3D3E4E2D9 404040")},
           {"object type", Direction::Input, 10, H("5CC6C9D3C5 4040404040")},
           {"error code", Direction::Input, 4, H("00000000")}});
    check(RetrieveUserSpaceParameters(codec),
          {{"name", Direction::Input, 20, space},
           {"offset", Direction::Input, 4, H("00000001")},
           {"length", Direction::Input, 4, H("00002C00")},
           {"data", Direction::Output, 11264, QByteArray()}});
    check(DeleteUserSpaceParameters(codec),
          {{"name", Direction::Input, 20, space}, {"error code", Direction::Input, 4, H("00000000")}});
}

TEST(ObjectList, ErrorReportsOfEachStep) {
    // No system defined: every call fails before reaching a host, and each step deals with its
    // own failure.
    QList<HostErrorReport> reports;
    QStringList texts;
    const auto catalog = [&](Lister lister) {
        auto c = std::make_unique<HostCatalog>(lister, SignOn{}, HostOptions{}, "", "");
        c->ShowErrorReport = [&](const HostErrorReport &r) { reports.append(r); };
        c->ShowError = [&](const QString &t) { texts.append(t); };
        return c;
    };

    // RcptBridge: create, list, retrieve and delete each report; the calls that work on the
    // space carry an error list, here without a return code since no call was answered.
    auto rcpt = catalog(Lister::RcptBridge);
    ComboList libraries;
    libraries.Items = {"OLD"};
    rcpt->LoadDataLibraries(libraries, "CODATA1");
    ASSERT_EQ(reports.size(), 4);
    const bool errorList[] = {true, true, false, true};
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(reports[i].Text.contains("No host system")) << reports[i].Text.toStdString();
        EXPECT_EQ(reports[i].HasErrorList, errorList[i]) << i;
        EXPECT_EQ(reports[i].HelpContext, 0);
        EXPECT_EQ(reports[i].ReturnCode, 0);
        EXPECT_TRUE(reports[i].Messages.isEmpty());
    }
    EXPECT_TRUE(texts.isEmpty());  // the report is taken instead of the text
    EXPECT_EQ(libraries.Items, QStringList({"OLD"}));

    // Without a report taker the texts go where they went before. The flag left set by the
    // failed delete skips the create this time.
    rcpt->ShowErrorReport = nullptr;
    rcpt->LoadDataLibraries(libraries, "CODATA1");
    EXPECT_EQ(texts.size(), 3);
    EXPECT_EQ(reports.size(), 4);

    // PadBridge ignores the report taker: a failed create is silent, the delete's text shown.
    reports.clear();
    texts.clear();
    catalog(Lister::PadBridge)->LoadDataLibraries(libraries, "CODATA1");
    EXPECT_TRUE(reports.isEmpty());
    EXPECT_EQ(texts.size(), 1);
}

// The host access layer against the IBM i stand-in: sign-on at both kinds of password
// level, the data queue pair, a read released from another thread, program calls and the
// setup dialogs' lists.
#include "hostlink/Connection.h"
#include "hostlink/DataQueue.h"
#include "hostlink/ObjectList.h"
#include "hostlink/Program.h"
#include "tests/fixtures/HostStandIn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

using namespace kestrelon::hostlink;
using kestrelon::test::HostStandIn;
using kestrelon::test::HostStandInOptions;
using namespace std::chrono_literals;

namespace {

HostOptions Options(const HostStandIn &host) {
    HostOptions o;
    o.PortMapperPort = host.PortMapperPort();
    o.ConnectTimeoutMs = 5000;
    o.ReplyTimeoutMs = 10000;
    return o;
}

std::shared_ptr<AS400System> System(const HostStandIn &host, const QString &password = "SECRET1") {
    return std::make_shared<AS400System>("127.0.0.1", SignOn{"kestrelo", password}, Options(host));
}

// The text of the HostError `f` throws, or "" when it throws none.
template <typename F>
std::string ErrorOf(F f) {
    try {
        f();
    } catch (const HostError &e) {
        return e.what();
    }
    return "";
}

bool Has(const std::string &text, const char *part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

TEST(HostlinkStandIn, SignOnAtEveryPasswordLevel) {
    for (const int level : {0, 2}) {
        HostStandInOptions o;
        o.passwordLevel = level;
        o.users = {"KESTRELO:SECRET1", "LONGPROFIL:PASSWORD10"};
        HostStandIn host(o);
        EXPECT_EQ(ErrorOf([&] { System(host)->Verify(); }), "") << "level " << level;
        // A 10-character profile and password: DES folds both into its 8-byte blocks. Below
        // level 2 passwords have no case; from level 2 they keep it.
        const auto verify = [&](const char *password) {
            return ErrorOf([&] {
                AS400System("127.0.0.1", {"longprofil", password}, Options(host)).Verify();
            });
        };
        EXPECT_EQ(verify("PASSWORD10"), "") << "level " << level;
        EXPECT_EQ(verify("password10").empty(), level < 2) << "level " << level;

        // A wrong password is refused with the host's code, and never shows in the text.
        const std::string refused = ErrorOf([&] { System(host, "WRONGPW99")->Verify(); });
        EXPECT_TRUE(Has(refused, "refused the sign-on of user KESTRELO")) << refused;
        EXPECT_TRUE(Has(refused, "0x0003000B")) << refused;
        EXPECT_FALSE(Has(refused, "WRONGPW99")) << refused;

        // The other servers take the substitute at the same level.
        EXPECT_EQ(ErrorOf([&] { System(host)->Connect(Service::DataQueue); }), "") << "level " << level;
        EXPECT_FALSE(ErrorOf([&] { System(host, "WRONGPW99")->Connect(Service::RemoteCommand); }).empty());
    }
}

TEST(HostlinkStandIn, FaultsBecomeHostErrors) {
    HostStandIn host;
    host.SetFault("refuse-signon", true);
    const std::string disabled = ErrorOf([&] { System(host)->Verify(); });
    EXPECT_TRUE(Has(disabled, "refused the sign-on")) << disabled;
    host.SetFault("refuse-signon", false);
    host.SetFault("refuse-connections", true);
    EXPECT_FALSE(ErrorOf([&] { System(host)->Verify(); }).empty());
    host.SetFault("refuse-connections", false);
    EXPECT_EQ(ErrorOf([&] { System(host)->Verify(); }), "");
}

TEST(HostlinkStandIn, DataQueuePairCarriesEntriesBothWays) {
    HostStandIn host;
    auto system = System(host);
    DataQueue input(system, "PADQ", "CODATA1");
    DataQueue output(system, OutputQueueName("PADQ"), "CODATA1");
    // The first open on a host without the queues: the deletes fail, the creates do not.
    EXPECT_TRUE(Has(ErrorOf([&] { input.Delete(); }), "CPF2105"));
    EXPECT_FALSE(ErrorOf([&] { output.Delete(); }).empty());
    input.Create(8192);
    output.Create(64512);
    EXPECT_TRUE(host.Queues().contains("CODATA1/PADQ 8192")) << host.Queues().join(", ").toStdString();
    EXPECT_TRUE(host.Queues().contains("CODATA1/PADQO 64512"));
    EXPECT_TRUE(Has(ErrorOf([&] { input.Create(8192); }), "CPF9870"));

    const QByteArray request = TextCodec().ToHost(QString(8192, 'R'));
    host.WriteEntry("CODATA1", "PADQ", request);
    EXPECT_EQ(input.Read(), request);

    const QByteArray response = QByteArray(64512, '\xC1');
    output.Write(response);
    EXPECT_EQ(host.ReadEntry("CODATA1", "PADQO", 5000), response);
    EXPECT_TRUE(Has(ErrorOf([&] { input.Write(QByteArray(8193, '\x40')); }), "CPF2498"));

    input.Delete();
    EXPECT_FALSE(host.Queues().contains("CODATA1/PADQ 8192"));
}

TEST(HostlinkStandIn, ReadWaitsUntilReleased) {
    HostStandIn host;
    auto system = System(host);
    DataQueue input(system, "PADQ", "CODATA1");
    input.Create(8192);

    // Released by an entry the program writes itself, over its other connection.
    auto reading = std::async(std::launch::async, [&] { return input.Read(); });
    EXPECT_EQ(reading.wait_for(200ms), std::future_status::timeout);
    input.Write("QUIT");
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reading.get(), "QUIT");

    // Released by CancelRead: the read ends with an error at once, the next one works.
    auto cancelled = std::async(std::launch::async, [&] { return ErrorOf([&] { input.Read(); }); });
    EXPECT_EQ(cancelled.wait_for(200ms), std::future_status::timeout);
    input.CancelRead();
    ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(Has(cancelled.get(), "cancelled"));
    host.WriteEntry("CODATA1", "PADQ", "\xC1\xC2");
    EXPECT_EQ(input.Read(), "\xC1\xC2");

    // A cancel while no read runs ends the next read.
    input.CancelRead();
    EXPECT_TRUE(Has(ErrorOf([&] { input.Read(); }), "cancelled"));

    // The host going away ends a read too.
    auto dropped = std::async(std::launch::async, [&] { return ErrorOf([&] { input.Read(); }); });
    EXPECT_EQ(dropped.wait_for(200ms), std::future_status::timeout);
    host.SetFault("drop-connections", true);
    ASSERT_EQ(dropped.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(dropped.get().empty());
}

TEST(HostlinkStandIn, ProgramCallsAndTheirFailures) {
    HostStandIn host;
    Program program(System(host));
    program.Library = "QSYS";
    program.Name = "NOSUCHPGM";
    ProgramParameters none;
    const std::string missing = ErrorOf([&] { program.Call(none); });
    EXPECT_TRUE(Has(missing, "QSYS/NOSUCHPGM failed")) << missing;
    EXPECT_TRUE(Has(missing, "MCH3401")) << missing;
    // The code and the messages also come apart from the text.
    try {
        program.Call(none);
        ADD_FAILURE() << "the call of a missing program went through";
    } catch (const ProgramCallError &e) {
        EXPECT_EQ(e.ReturnCode, 0x0500);
        ASSERT_EQ(e.Messages.size(), 1);
        EXPECT_TRUE(e.Messages[0].startsWith("MCH3401 Cannot resolve to object NOSUCHPGM."))
            << e.Messages[0].toStdString();
        EXPECT_TRUE(Has(e.what(), e.Messages[0].toStdString().c_str())) << e.what();
    }

    // Retrieving a space that was never created: the host's message comes through.
    program.Name = "QUSRTVUS";
    ProgramParameters retrieve;
    retrieve.Append("name", Direction::Input, 20).Value =
        StringConverter(10).ToBytes("NOSPACE") + StringConverter(10).ToBytes("QTEMP");
    retrieve.Append("offset", Direction::Input, 4).Value = LongConverter::ToBytes(1);
    retrieve.Append("length", Direction::Input, 4).Value = LongConverter::ToBytes(100);
    retrieve.Append("data", Direction::Output, 100);
    EXPECT_TRUE(Has(ErrorOf([&] { program.Call(retrieve); }), "CPF9801"));
}

TEST(HostlinkStandIn, SetupListsForBothPrograms) {
    HostStandIn host;
    const struct {
        Lister lister;
        const char *current;
        QStringList items;
        int selected;
    } cases[] = {
        {Lister::PadBridge, "CODATA1", {"CODATA1", "COMDATA"}, 0},
        {Lister::PadBridge, "", {"CODATA1", "COMDATA"}, -1},
        {Lister::RcptBridge, "COXDATA1", {"CODATA1", "COMDATA", "COXDATA1"}, 2},
    };
    for (const auto &c : cases) {
        HostCatalog catalog(c.lister, {"KESTRELO", "SECRET1"}, Options(host), "127.0.0.1", "AS400B, 127.0.0.1");
        QStringList errors;
        catalog.ShowError = [&](const QString &e) { errors.append(e); };
        ComboList systems;
        catalog.LoadSystemNames(systems, "");
        EXPECT_EQ(systems.Items, QStringList({"127.0.0.1", "AS400B"}));
        EXPECT_EQ(systems.Text, "127.0.0.1");
        ComboList libraries;
        catalog.LoadDataLibraries(libraries, c.current);
        EXPECT_EQ(libraries.Items, c.items) << c.current;
        EXPECT_EQ(libraries.Selected, c.selected) << c.current;
        EXPECT_TRUE(errors.isEmpty()) << errors.join("\n").toStdString();
        EXPECT_FALSE(catalog.UserSpaceCreated);

        // Again in the same host job: the space was deleted, so it is created anew.
        catalog.LoadDataLibraries(libraries, c.current);
        EXPECT_EQ(libraries.Items, c.items);
        EXPECT_TRUE(errors.isEmpty()) << errors.join("\n").toStdString();
    }
}

TEST(HostlinkStandIn, AFailedDeleteLeavesTheSpaceFlagSet) {
    HostStandIn host;
    HostCatalog catalog(Lister::PadBridge, {"KESTRELO", "SECRET1"}, Options(host), "127.0.0.1", "");
    QStringList errors;
    catalog.ShowError = [&](const QString &e) { errors.append(e); };
    ComboList systems;
    catalog.LoadSystemNames(systems, "127.0.0.1");
    EXPECT_TRUE(catalog.SystemListLoaded);

    ASSERT_TRUE(catalog.ListObjects("U4CONST", "*ALLUSR", "*FILE"));
    EXPECT_TRUE(catalog.UserSpaceCreated);
    host.SetFault("drop-connections", true);
    catalog.DeleteUserSpace();  // shown, not passed on
    EXPECT_EQ(errors.size(), 1);
    EXPECT_TRUE(catalog.UserSpaceCreated);
    host.SetFault("drop-connections", false);

    // The next listing trusts the flag and skips the create; the new host job has no space,
    // so the listing fails, is shown, and still counts as done.
    errors.clear();
    EXPECT_TRUE(catalog.ListObjects("U4CONST", "*ALLUSR", "*FILE"));
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].contains("CPF9801")) << errors[0].toStdString();

    // A system chosen anew starts without the flag, and the listing works again.
    catalog.DefineSystem("localhost");
    EXPECT_TRUE(catalog.SystemDefined);
    EXPECT_FALSE(catalog.UserSpaceCreated);
    errors.clear();
    ComboList libraries;
    catalog.LoadDataLibraries(libraries, "COMDATA");
    EXPECT_EQ(libraries.Items, QStringList({"CODATA1", "COMDATA"}));
    EXPECT_EQ(libraries.Selected, 1);
    EXPECT_TRUE(errors.isEmpty()) << errors.join("\n").toStdString();
}

TEST(HostlinkStandIn, PadBridgeCreateFailureIsSilent) {
    HostStandIn host;
    HostCatalog catalog(Lister::PadBridge, {"KESTRELO", "WRONGPW99"}, Options(host), "127.0.0.1", "");
    QStringList errors;
    catalog.ShowError = [&](const QString &e) { errors.append(e); };
    ComboList systems, libraries;
    catalog.LoadSystemNames(systems, "");
    libraries.Items = {"OLD"};
    catalog.LoadDataLibraries(libraries, "CODATA1");
    // The create failed (sign-on refused): no listing, no message for it; the delete's
    // failure is shown.
    EXPECT_EQ(libraries.Items, QStringList({"OLD"}));
    EXPECT_EQ(errors.size(), 1);
    EXPECT_TRUE(catalog.UserSpaceCreated);
}

TEST(HostlinkStandIn, RcptBridgeReportsTheFailedCall) {
    HostStandIn host;
    HostCatalog catalog(Lister::RcptBridge, {"KESTRELO", "SECRET1"}, Options(host), "127.0.0.1",
                        "");
    QList<HostErrorReport> reports;
    catalog.ShowErrorReport = [&](const HostErrorReport &r) { reports.append(r); };
    ComboList systems;
    catalog.LoadSystemNames(systems, "");
    catalog.CreateUserSpace();
    ASSERT_TRUE(reports.isEmpty());

    // A second create in the same host job finds the space there: the host's return code and
    // message reach the report.
    catalog.CreateUserSpace();
    ASSERT_EQ(reports.size(), 1);
    EXPECT_TRUE(reports[0].HasErrorList);
    EXPECT_EQ(reports[0].ReturnCode, 0x0501);
    EXPECT_EQ(
        reports[0].Messages,
        QStringList({"CPF9870 Object OBJLIST type *USRSPC already exists in library QTEMP."}));
    EXPECT_TRUE(reports[0].Text.contains("QSYS/QUSCRTUS failed: CPF9870"))
        << reports[0].Text.toStdString();

    // Retrieving a deleted space fails on the host too, but that step has no error list.
    catalog.DeleteUserSpace();
    ASSERT_EQ(reports.size(), 1);
    ComboList libraries;
    catalog.RetrieveList(libraries, "");
    ASSERT_EQ(reports.size(), 2);
    EXPECT_TRUE(reports[1].Text.contains("CPF9801")) << reports[1].Text.toStdString();
    EXPECT_FALSE(reports[1].HasErrorList);
    EXPECT_EQ(reports[1].ReturnCode, 0);
    EXPECT_TRUE(reports[1].Messages.isEmpty());

    // A call the host never answered has an error list with nothing in it.
    host.SetFault("drop-connections", true);
    catalog.DeleteUserSpace();
    ASSERT_EQ(reports.size(), 3);
    EXPECT_TRUE(reports[2].HasErrorList);
    EXPECT_EQ(reports[2].ReturnCode, 0);
    EXPECT_TRUE(reports[2].Messages.isEmpty());
    EXPECT_FALSE(reports[2].Text.isEmpty());
}

// The intake's allow-list: what each kind of entry admits, what the default admits, and
// what is said about entries that cannot be used. Names resolve through a table, never DNS.
#include "padbridge/core/PeerAllowList.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrelon {
namespace {

// Parses an address for a case; a text that fails to parse fails the current test but still
// returns a default PeerAddress, so the loop carries on.
PeerAddress Addr(const char *text) {
    const std::optional<PeerAddress> a = PeerAddress::Parse(text);
    if (!a)
        ADD_FAILURE() << "not an address: " << text;
    return a.value_or(PeerAddress{});
}

// Resolves names from a fixed table: host.store.example has one IPv4 and one IPv6 address, ibmi
// has one IPv4 address, and any other name gives no addresses, which is how the cases get their
// does-not-resolve notes.
std::vector<PeerAddress> FakeResolve(const std::string &name) {
    static const std::map<std::string, std::vector<const char *>> names = {
        {"host.store.example", {"10.1.2.31", "fd00::31"}},
        {"ibmi", {"192.0.2.7"}},
    };
    std::vector<PeerAddress> out;
    if (auto it = names.find(name); it != names.end())
        for (const char *a : it->second)
            out.push_back(Addr(a));
    return out;
}

// One case: the AllowFrom value, the [Transfer] Host value, the peers that must be admitted, the
// peers that must be refused, and the notes the build must return.
struct Case {
    const char *allowFrom;  // nullptr: the key is absent
    const char *host;
    std::vector<const char *> allowed;
    std::vector<const char *> refused;
    std::vector<const char *> notes;  // a piece of each note, in order
};

TEST(PeerAllowList, EntriesAdmitWhatTheyNameAndNothingElse) {
    const std::vector<Case> cases = {
        // Without the key: the host's addresses and this machine's loopback.
        {nullptr, "192.0.2.7", {"192.0.2.7", "127.0.0.1", "::1", "::ffff:192.0.2.7"},
         {"192.0.2.8", "127.0.0.2", "::2"}, {}},
        {"", "ibmi", {"192.0.2.7", "127.0.0.1"}, {"192.0.2.8"}, {}},
        {"  ", "host.store.example", {"10.1.2.31", "fd00::31", "::1"}, {"10.1.2.32"}, {}},
        {nullptr, "", {"127.0.0.1", "::1"}, {"192.0.2.7", "127.0.0.2"},
         {"No [Transfer] Host is set: HTTP requests are taken from this machine only; set "
          "[Connect] AllowFrom"}},
        {nullptr, "nowhere", {"127.0.0.1"}, {"192.0.2.7"},
         {"[Transfer] Host \"nowhere\" does not resolve"}},
        // Addresses, blocks, names; IPv4 peers seen as IPv4-mapped IPv6 match IPv4 entries.
        {"10.1.2.0/24", "192.0.2.7",
         {"10.1.2.0", "10.1.2.255", "::ffff:10.1.2.9"}, {"10.1.3.0", "192.0.2.7", "127.0.0.1"}, {}},
        {"10.1.2.77/24", "", {"10.1.2.1"}, {"10.1.3.1"}, {}},  // host bits set: the block
        {"0.0.0.0/0", "", {"1.2.3.4", "127.0.0.1"}, {"::1"}, {}},
        {"fd00:1::/32, ::1", "", {"fd00:1:ffff::5", "::1"}, {"fd00:2::5", "127.0.0.1"}, {}},
        {"[::1]", "", {"::1"}, {"::2"}, {}},
        {"::ffff:10.0.0.0/104", "", {"10.9.9.9"}, {"11.0.0.0"}, {}},
        {" 192.0.2.7 ,host.store.example,, ", "",
         {"192.0.2.7", "10.1.2.31", "fd00::31"}, {"127.0.0.1", "10.1.2.30"}, {}},
        {"*", "", {"203.0.113.9", "::1", "127.0.0.2"}, {}, {}},
        {"10.0.0.1, *", "", {"203.0.113.9"}, {}, {}},
        // Entries that cannot be used are skipped and said once; the rest still count.
        {"10.0.0.0/33, 10.0.0.1", "", {"10.0.0.1"}, {"10.0.0.2"},
         {"\"10.0.0.0/33\" is no address block"}},
        {"fd00::/129, 300.1.1.1/8, 10.0.0.0/x", "", {}, {"10.0.0.1", "fd00::1"},
         {"\"fd00::/129\" is no address block", "\"300.1.1.1/8\" is no address block",
          "\"10.0.0.0/x\" is no address block", "admits nobody"}},
        {"gone.store.example, ibmi", "", {"192.0.2.7"}, {"127.0.0.1"},
         {"the host name \"gone.store.example\" does not resolve"}},
        {"fe80::1%eth0, host;rm -rf", "", {}, {"fe80::1"},
         {"\"fe80::1%eth0\" is neither", "\"host;rm -rf\" is neither", "admits nobody"}},
    };
    for (const Case &c : cases) {
        // A null allowFrom becomes nullopt so the build sees the key as missing; the first two
        // cases show that missing and empty admit the same default.
        const std::optional<QString> key =
            c.allowFrom ? std::optional<QString>(QString::fromUtf8(c.allowFrom)) : std::nullopt;
        const IntakeAllowList built =
            BuildIntakeAllowList(key, QString::fromUtf8(c.host), FakeResolve);
        // The label carries both inputs and the list as Describe renders it, so any failed
        // expectation shows what was built.
        const std::string label = std::string("AllowFrom=") + (c.allowFrom ? c.allowFrom : "(absent)") +
                                  " Host=" + c.host + " -> " +
                                  built.list.Describe().join(", ").toStdString();
        for (const char *peer : c.allowed)
            EXPECT_TRUE(built.list.Allows(Addr(peer))) << label << ": " << peer << " refused";
        for (const char *peer : c.refused)
            EXPECT_FALSE(built.list.Allows(Addr(peer))) << label << ": " << peer << " allowed";
        // ASSERT ends the whole test on a count mismatch, before the note loop could index past
        // the end of notes; this also skips the remaining cases.
        ASSERT_EQ(built.notes.size(), qsizetype(c.notes.size()))
            << label << ": " << built.notes.join(" | ").toStdString();
        for (size_t i = 0; i < c.notes.size(); ++i)
            EXPECT_TRUE(built.notes[qsizetype(i)].contains(QString::fromUtf8(c.notes[i])))
                << label << ": " << built.notes[qsizetype(i)].toStdString();
    }
}

TEST(PeerAllowList, DescribedAsWritten) {
    const IntakeAllowList built = BuildIntakeAllowList(
        QStringLiteral("10.1.2.77/24, fd00::/16, ::1, 192.0.2.7, 192.0.2.7"), {}, FakeResolve);
    EXPECT_EQ(built.list.Describe().join(", "),
              QStringLiteral("10.1.2.0/24, fd00::/16, ::1, 192.0.2.7"));
    EXPECT_EQ(Addr("::ffff:192.0.2.7").ToString(), "192.0.2.7");
    EXPECT_FALSE(PeerAddress::Parse("192.0.2").has_value());
    EXPECT_FALSE(PeerAddress::Parse("").has_value());
}

}  // namespace
}  // namespace kestrelon

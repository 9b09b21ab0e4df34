// The payment journal on its own: what makes two requests the same payment, and what an entry
// says of its outcome through a crash, a window of time and an operator's word.
#include "padbridge/core/PaymentJournal.h"
#include "padbridge/core/Replies.h"
#include "tests/fixtures/TempDir.h"

#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace kestrelon;
using kestrelon::test::TempDir;

namespace {

// 32 bytes, the size InstallationSecret makes, so keys here are built as under a real secret.
const QByteArray kSecret(32, 's');

// Fixes terminal, invoice, "S" and function; only card, sequence, amount and secret vary between
// the cases.
QString Key(const QString &card = {}, const QString &sequence = "1", int64_t amount = 250000,
            const QByteArray &secret = kSecret) {
    return PaymentKey("T1", "4567", sequence, "S", "BankCard", amount, card, secret);
}

mode_t Mode(const QString &path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

TEST(PaymentJournal, TheKeyTellsPaymentsApartAndNeverHoldsTheCard) {
    // With no card the key is the fields joined by '|', amount as an integer; surrounding spaces
    // in terminal and invoice are trimmed.
    EXPECT_EQ(Key(), "T1|4567|1|S|BankCard|250000");
    EXPECT_EQ(PaymentKey(" T1 ", "4567 ", "1", "S", "BankCard", 250000, {}, kSecret), Key());
    const QString card = "6035710000000001";
    const QString other = "6035710000000019";
    // A card number enters the key only through the secret: the same card gives the same key,
    // another secret another key, and "MANUAL" counts as no card.
    const struct {
        const char *what;
        QString a, b;
        bool same;
    } cases[] = {
        {"another sequence: a second tender of the invoice", Key(), Key({}, "2"), false},
        {"another amount", Key(), Key({}, "1", 250001), false},
        {"another function",
         Key(), PaymentKey("T1", "4567", "1", "S", "Keyed", 250000, {}, kSecret), false},
        {"another terminal",
         Key(), PaymentKey("T2", "4567", "1", "S", "BankCard", 250000, {}, kSecret), false},
        {"two cards, same amount, no invoice", Key(card), Key(other), false},
        {"the same card again", Key(card), Key(card), true},
        {"the same card under another installation's secret", Key(card),
         Key(card, "1", 250000, QByteArray(32, 't')), false},
        {"a card read at the pin pad later", Key(QStringLiteral("MANUAL")), Key(), true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.a == c.b, c.same) << c.what << ": " << c.a.toStdString() << " / "
                                      << c.b.toStdString();
    EXPECT_FALSE(Key(card).contains("6035710000000001"));
}

TEST(PaymentJournal, AnEntryKeepsItsOutcomeAcrossACrash) {
    TempDir dir;
    const QString path = dir.file("payments.db");
    const QDateTime sent = QDateTime::currentDateTime();
    JournalEntry e;
    e.key = Key();
    e.time = sent;
    e.invoice = "4567";
    e.function = "BankCard";
    e.amount = 250000;
    int64_t id = 0;
    {
        // The journal is closed at the end of the block with only Sent written, as if the process
        // died before the answer.
        PaymentJournal journal(path);
        id = journal.Sent(e);
        // Killed before the answer: nothing more is written.
    }
    PaymentJournal journal(path);
    // On reopening, the sent entry with no outcome is in doubt.
    ASSERT_TRUE(journal.InDoubt(Key()).has_value());
    EXPECT_EQ(journal.AllInDoubt().size(), 1u);
    // Approved looks only at approved entries sent after the given time; one in doubt is not
    // found.
    EXPECT_FALSE(journal.Approved(Key(), sent.addSecs(-300)).has_value());

    // An operator who checked the pin pad says what happened; a resend is then new.
    EXPECT_EQ(journal.Resolve(Key(), "declined"), 1);
    EXPECT_FALSE(journal.InDoubt(Key()).has_value());
    EXPECT_EQ(journal.Resolve(Key(), "declined"), 0);

    // An approval made from the window, with no reply to a host, has nothing to replay.
    e.sequence = "2";
    const int64_t fromWindow = journal.Sent(e);
    // Outcome records approval without a reply, so Approved, which returns the stored reply, finds
    // nothing to give back.
    journal.Outcome(fromWindow, "approved", "654321", {}, {"DSP:APPROVED"});
    EXPECT_FALSE(journal.Approved(Key(), sent.addSecs(-300)).has_value());

    // An approved one is found within its window only, with its reply and answer.
    const int64_t second = journal.Sent(e);
    journal.Finish(second,
                   JournalOutcome{"approved", "123456", "1111",
                                  {"DSP:APPROVED", "AMT:25.00", "INV:000120004567"}},
                   "<reply/>");
    const auto found = journal.Approved(Key(), sent.addSecs(-300));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->reply, "<reply/>");
    EXPECT_EQ(found->authorization, "123456");
    EXPECT_EQ(found->last4, "1111");
    // A window starting one second after sending leaves this entry out.
    EXPECT_FALSE(journal.Approved(Key(), sent.addSecs(1)).has_value());
    EXPECT_EQ(journal.LastApprovedAnswer(),
              QStringList({"DSP:APPROVED", "AMT:25.00", "INV:000120004567"}));

    // A decline is neither approved nor in doubt: a retry of it is a new attempt.
    const int64_t third = journal.Sent(e);
    journal.Outcome(third, "declined", {}, {}, {});
    EXPECT_FALSE(journal.InDoubt(Key()).has_value());
    // Four entries: the resolved one, the approval from the window, the finished one and the
    // decline; Recent lists the newest first.
    EXPECT_EQ(journal.Recent(10).size(), 4u);
    EXPECT_EQ(journal.Recent(10).front().state, "declined");
    (void)id;

    // Every entry was given e.time = sent, so purging up to one second later removes all four.
    journal.PurgeBefore(sent.addSecs(1));
    EXPECT_TRUE(journal.Recent(10).empty());
    // The journal and its "-wal" file beside it are made readable and writable by the owner only.
    EXPECT_EQ(Mode(path), 0600);
    EXPECT_EQ(Mode(path + "-wal"), 0600);
}

TEST(PaymentJournal, TheSecretIsMadeOnceAndKeptPrivate) {
    TempDir dir;
    const QString path = dir.file("journal.secret");
    // The first call makes a 32-byte secret in the file; the next call reads back the same bytes,
    // and another path gets another secret.
    const QByteArray first = InstallationSecret(path);
    EXPECT_EQ(first.size(), 32);
    EXPECT_EQ(InstallationSecret(path), first);
    EXPECT_EQ(Mode(path), 0600);
    EXPECT_NE(InstallationSecret(dir.file("other.secret")), first);
}

TEST(PaymentJournal, AReplyForTheQueueLosesItsImagesOnly) {
    const QString reply =
        "<DSP>APPROVED</DSP><SignatureObjects><Signature><SignatureType>BMP</SignatureType><Path>"
        "OUT/A1.BMP</Path><SigObject>QUJDRA==</SigObject></Signature><Signature><SignatureType>"
        "OLY</SignatureType><Path>T/A1.OLY</Path><SigObject>RUZH</SigObject></Signature>"
        "</SignatureObjects>";
    // Only the base64 inside each SigObject is dropped; tags, types, paths and other fields stay.
    EXPECT_EQ(WithEmptySignatureObjects(reply),
              "<DSP>APPROVED</DSP><SignatureObjects><Signature><SignatureType>BMP</SignatureType>"
              "<Path>OUT/A1.BMP</Path><SigObject></SigObject></Signature><Signature>"
              "<SignatureType>OLY</SignatureType><Path>T/A1.OLY</Path><SigObject></SigObject>"
              "</Signature></SignatureObjects>");
}

}  // namespace

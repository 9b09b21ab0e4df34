#pragma once

// The payment journal: a durable line for every exchange that can move money, written before
// its record leaves, so a host that retries is answered from it and a payment whose outcome
// was lost is known to be in doubt after any crash. SQLite, so support staff can read it
// with the sqlite3 tool.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kestrelon {

struct JournalEntry {
    int64_t id = 0;
    QString key;         // the request's key: what a retry of it has in common with it
    QDateTime time;      // when the record was sent
    QString terminal;
    QString invoice;
    QString sequence;
    QString transactionCode;
    QString function;    // Sale, Keyed, Void, Activate, Reload, Redeem
    int64_t amount = 0;  // in units of 1/10000
    QString last4;       // of the card, once known; never more
    QString state;       // sent, approved, declined, cut short, no answer, not sent
    QString authorization;
    QString reply;       // the document that went to the host
    QStringList answer;  // the approved answer's DSP, AMT, INV and AUT lines (for a void)
    QString resolution;  // what an operator said of an entry in doubt
};

// What became of an entry's exchange.
struct JournalOutcome {
    QString state;  // approved, declined, cut short, no answer, not sent
    QString authorization;
    QString last4;
    QStringList answer;
};

// Safe to use from any thread: the request thread writes while the window resolves.
class PaymentJournal {
public:
    // Opens the journal at `path`, making it (mode 0600) when missing. Throws
    // std::runtime_error naming the file.
    explicit PaymentJournal(const QString &path);
    ~PaymentJournal();
    PaymentJournal(const PaymentJournal &) = delete;
    PaymentJournal &operator=(const PaymentJournal &) = delete;

    // On disk when it returns: the record may leave.
    int64_t Sent(const JournalEntry &entry);
    // Written, and on its way to the disk; the record leaves after WaitDurable().
    int64_t Begin(const JournalEntry &entry);
    // Returns once everything written so far is on disk; throws when the disk failed.
    void WaitDurable();
    // Written without waiting for the disk: lost to a power cut, the entry is in doubt.
    void Outcome(int64_t id, const QString &state, const QString &authorization,
                 const QString &last4, const QStringList &answer);
    void StoreReply(int64_t id, const QString &reply);
    // The outcome, when there is one, and the reply of an entry in one write.
    void Finish(int64_t id, const std::optional<JournalOutcome> &outcome, const QString &reply);
    // The entries that stored `reply` store `sent` instead: what the host really received.
    void ReplaceReply(const QString &reply, const QString &sent);

    // The newest approved entry of this key sent at or after `since`.
    std::optional<JournalEntry> Approved(const QString &key, const QDateTime &since);
    // The newest entry of this key whose outcome is unknown and that nobody resolved.
    std::optional<JournalEntry> InDoubt(const QString &key);
    std::vector<JournalEntry> AllInDoubt();
    std::vector<JournalEntry> Recent(int count);
    // The answer of the newest approved entry, for a void after a restart.
    QStringList LastApprovedAnswer();
    // Resolves the unresolved in-doubt entries of `key` as "approved" or "declined"; how
    // many there were.
    int Resolve(const QString &key, const QString &outcome);
    void PurgeBefore(const QDateTime &time);

    // States whose outcome nobody knows.
    static bool InDoubtState(const QString &state);

    // What the sent entries cost so far: how many, the time their records waited for the
    // disk, and the flushes the syncer made and their time.
    struct Cost {
        uint64_t entries = 0;
        std::chrono::steady_clock::duration waited{};
        uint64_t flushes = 0;
        std::chrono::steady_clock::duration flushing{};
    };
    Cost Spent() const;

private:
    std::vector<JournalEntry> Select(const char *where, const std::vector<QString> &values,
                                     int limit, const char *table = "payments");
    void Exec(const char *sql);
    sqlite3_stmt *Prepared(const std::string &sql);
    // A commit was made: the syncer is to flush it.
    void Committed();
    void Syncer();
    std::string FlushWal();

    std::mutex mutex_;  // the connection and its statements
    sqlite3 *db_ = nullptr;
    std::unordered_map<std::string, sqlite3_stmt *> statements_;
    QString path_;

    mutable std::mutex syncMutex_;  // what follows
    std::condition_variable syncWanted_;
    std::condition_variable syncDone_;
    uint64_t wanted_ = 0;   // commits made
    uint64_t flushed_ = 0;  // commits on disk
    std::string syncFailure_;
    bool stopSyncer_ = false;
    Cost cost_;
    int walFd_ = -1;  // the syncer's own
    std::thread syncer_;
};

// The key of a request: terminal, invoice number, sequence, transaction code, function and
// amount, and for a request that names its card a keyed hash of the card number (never the
// number), so two cards redeemed for the same amount stay two payments.
QString PaymentKey(const QString &terminal, const QString &invoice, const QString &sequence,
                   const QString &transactionCode, const QString &function, int64_t amount,
                   const QString &cardNumber, const QByteArray &secret);

// The command line's look at the journal beside the program, readable while PadBridge runs:
// recent entries (`inDoubtOnly` false) or those in doubt, one line each on `out`. Exit
// status: 0, or 1 when entries are in doubt (`inDoubtOnly`), 2 when the journal cannot be
// read.
int PrintJournal(const QString &path, bool inDoubtOnly, FILE *out);
// Resolves the in-doubt entries of `key` as "approved" or "declined". Exit status 0, 1 when
// no entry of that key is in doubt, 2 on errors.
int ResolveJournal(const QString &path, const QString &key, const QString &outcome, FILE *out);

// The installation's secret for the card hash: made once (32 random bytes) in `path` with
// mode 0600, read back afterwards. Throws std::runtime_error.
QByteArray InstallationSecret(const QString &path);

}  // namespace kestrelon

// The payment journal on SQLite in WAL mode, so readers (the --journal options, support
// staff's sqlite3) never block PadBridge. Commits do not wait for the disk themselves: a
// syncer thread flushes the WAL file, so a record's wait for its entry overlaps the work
// between the entry and the record (connecting to the payment server, logging), and the
// entries of several requests share one flush.
#include "padbridge/core/PaymentJournal.h"

#include <QFile>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kestrelon {

namespace {

QString TimeText(const QDateTime &t) {
    return t.toUTC().toString(Qt::ISODateWithMs);
}

// Reads back the UTC text that TimeText wrote and returns it in local time, which is what
// PrintJournal prints.
QDateTime TimeFrom(const QString &text) {
    return QDateTime::fromString(text, Qt::ISODateWithMs).toLocalTime();
}

// A statement prepared once per journal and kept: preparing costs more than a payment's
// lookup itself. Reset and unbound however the call ends, so the next use starts clean.
class Statement {
public:
    // Borrows both handles. The statement belongs to the journal's cache, which finalizes it, so
    // nothing here frees it.
    Statement(sqlite3 *db, sqlite3_stmt *s) : db_(db), s_(s) {}
    // Runs on every exit, including when Step throws, so the next caller never gets a statement
    // left on a row or holding old bindings. Resetting also ends the read or write that an
    // unfinished step still holds.
    ~Statement() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because utf8 is destroyed when
    // Bind returns. Parameter indexes start at 1.
    Statement &Bind(int i, const QString &v) {
        const QByteArray utf8 = v.toUtf8();
        sqlite3_bind_text(s_, i, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement &Bind(int i, int64_t v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    // True while there is a row.
    bool Step() {
        // A write returns SQLITE_DONE at once. Any other code becomes an exception carrying
        // SQLite's message, such as busy past the 5000 ms timeout, a full disk or a constraint.
        const int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            Fail("write or read");
        return false;
    }
    // Takes the text before its byte count, so the count is that of the UTF-8 form. A NULL column
    // comes back as an empty QString.
    QString Text(int column) const {
        return QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(s_, column)),
                                 sqlite3_column_bytes(s_, column));
    }
    int64_t Int(int column) const { return sqlite3_column_int64(s_, column); }

private:
    [[noreturn]] void Fail(const char *what) const {
        throw std::runtime_error(std::string("Payment journal: cannot ") + what + ": " +
                                 sqlite3_errmsg(db_));
    }
    sqlite3 *db_;
    sqlite3_stmt *s_;
};

// Row reads these by position, 0 for id through 14 for resolution, so the order here and in Row
// must match.
constexpr const char *kColumns =
    "id, key, time, terminal, invoice, sequence, transaction_code, function, amount, last4, "
    "state, authorization, reply, answer, resolution";

// Only valid while the statement is on a row, that is, after Step returned true.
JournalEntry Row(const Statement &s) {
    JournalEntry e;
    e.id = s.Int(0);
    e.key = s.Text(1);
    e.time = TimeFrom(s.Text(2));
    e.terminal = s.Text(3);
    e.invoice = s.Text(4);
    e.sequence = s.Text(5);
    e.transactionCode = s.Text(6);
    e.function = s.Text(7);
    e.amount = s.Int(8);
    e.last4 = s.Text(9);
    e.state = s.Text(10);
    e.authorization = s.Text(11);
    e.reply = s.Text(12);
    const QString answer = s.Text(13);
    // Splitting an empty text would give one empty line, so an empty or NULL answer becomes an
    // empty list instead. Otherwise the text is split on the newlines that Outcome and Finish
    // joined it with.
    e.answer = answer.isEmpty() ? QStringList() : answer.split(u'\n');
    e.resolution = s.Text(14);
    return e;
}

}  // namespace

// Must name the same three states as the SQL of payments_in_doubt, InDoubt, AllInDoubt and
// Resolve. A state added in one place only would count as in doubt in one place and not in the
// other.
bool PaymentJournal::InDoubtState(const QString &state) {
    return state == QLatin1String("sent") || state == QLatin1String("no answer") ||
           state == QLatin1String("cut short");
}

// Written as UTC with milliseconds in one fixed format, so the time column compares as text in
// time order. The ">= ?" and "< ?" filters, the (key, time) index and ORDER BY time all rely on
// that.
PaymentJournal::PaymentJournal(const QString &path) : path_(path) {
    const QByteArray name = QFile::encodeName(path);
    // Made by hand first, so the file (and SQLite's -wal and -shm beside it, which take its
    // mode) is the account's alone whatever the umask.
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // O_NOFOLLOW makes the open fail on a symbolic link at path. The fchmod also narrows a file
    // that already existed with a wider mode, which the 0600 in open would not do.
    if (fd < 0)
        throw std::runtime_error("Cannot open the payment journal " + path.toStdString() + ": " +
                                 std::strerror(errno));
    ::fchmod(fd, 0600);
    ::close(fd);
    // No SQLITE_OPEN_CREATE is needed because the file exists by now. NOMUTEX drops SQLite's own
    // serializing of the connection, so after construction every use of db_ goes through mutex_.
    if (sqlite3_open_v2(name.constData(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 can return a handle even when it fails, and that handle must still be
        // closed. A null handle means SQLite could not allocate one.
        const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("Cannot open the payment journal " + path.toStdString() + ": " +
                                 why);
    }
    // Another connection, such as the sqlite3 tool, may hold a lock for a while. Statements wait
    // up to 5000 ms for it before failing with SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 5000);
    Exec("PRAGMA journal_mode=WAL");
    // The syncer makes each entry durable, as FULL would at its commit; NORMAL keeps the
    // checkpoints safe.
    Exec("PRAGMA synchronous=NORMAL");
    Exec("CREATE TABLE IF NOT EXISTS payments ("
         "id INTEGER PRIMARY KEY, key TEXT NOT NULL, time TEXT NOT NULL, terminal TEXT, "
         "invoice TEXT, sequence TEXT, transaction_code TEXT, function TEXT, amount INTEGER, "
         "last4 TEXT, state TEXT NOT NULL, authorization TEXT, reply TEXT, answer TEXT, "
         "resolution TEXT)");
    // Serves Approved's lookup by key and time.
    Exec("CREATE INDEX IF NOT EXISTS payments_by_key ON payments (key, time)");
    // Asked for every money request: only the few unresolved entries, however many entries
    // share the key (a host that sends one invoice again and again).
    Exec("CREATE INDEX IF NOT EXISTS payments_in_doubt ON payments (key) WHERE resolution IS "
         "NULL AND state IN ('sent', 'no answer', 'cut short')");
}

PaymentJournal::~PaymentJournal() {
    {
        const std::lock_guard lock(syncMutex_);
        stopSyncer_ = true;
    }
    syncWanted_.notify_all();
    // Syncer returns only once flushed_ has caught up with wanted_, so a pending commit is flushed
    // before the join ends. Only then are walFd_ and the connection closed.
    if (syncer_.joinable())
        syncer_.join();
    if (walFd_ >= 0)
        ::close(walFd_);
    // Every cached statement is finalized before sqlite3_close, which would otherwise refuse to
    // close the connection.
    for (const auto &[sql, statement] : statements_)
        sqlite3_finalize(statement);
    sqlite3_close(db_);
}

// The caller must hold mutex_, because statements_ and db_ are shared. The cache is keyed by the
// full SQL text, so each distinct text gets its own statement and keeps it until the destructor.
sqlite3_stmt *PaymentJournal::Prepared(const std::string &sql) {
    const auto found = statements_.find(sql);
    if (found != statements_.end())
        return found->second;
    sqlite3_stmt *s = nullptr;
    // SQLITE_PREPARE_PERSISTENT tells SQLite that the statement will be kept and reused many
    // times.
    if (sqlite3_prepare_v3(db_, sql.c_str(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &s,
                           nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("Payment journal: cannot prepare: ") +
                                 sqlite3_errmsg(db_));
    statements_.emplace(sql, s);
    return s;
}

// Called only by the constructor, before another thread can reach the journal, so it takes no
// lock.
void PaymentJournal::Exec(const char *sql) {
    char *error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string why = error ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error("Payment journal " + path_.toStdString() + ": " + why);
    }
}

// Flushes the WAL file through a descriptor of our own: a flush is of the file, whichever
// descriptor asks. Opened again should the file have been replaced. An empty text when done.
std::string PaymentJournal::FlushWal() {
    const QByteArray wal = QFile::encodeName(path_ + QStringLiteral("-wal"));
    struct stat named {};
    struct stat held {};
    // If the kept descriptor's inode or device no longer matches the name, the file was replaced
    // or removed. Flushing that descriptor would not cover the current WAL, so it is closed and
    // the file is opened again below.
    if (walFd_ >= 0 && (::stat(wal.constData(), &named) != 0 || ::fstat(walFd_, &held) != 0 ||
                        named.st_ino != held.st_ino || named.st_dev != held.st_dev)) {
        ::close(walFd_);
        walFd_ = -1;
    }
    if (walFd_ < 0)
        walFd_ = ::open(wal.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // Failures are returned as text rather than thrown, because this runs on the syncer thread,
    // which records them for WaitDurable.
    if (walFd_ < 0)
        return "cannot open " + wal.toStdString() + ": " + std::strerror(errno);
    if (::fdatasync(walFd_) != 0)
        return "cannot write " + wal.toStdString() + " to the disk: " + std::strerror(errno);
    return {};
}

// Runs on its own thread from the first Committed until the destructor. Each pass flushes
// everything counted in wanted_ when the pass starts, so commits from several requests can share
// one fdatasync.
void PaymentJournal::Syncer() {
    std::unique_lock lock(syncMutex_);
    for (;;) {
        // The predicate also covers notifications that arrived while the previous flush was
        // running, so none are missed.
        syncWanted_.wait(lock, [this] { return stopSyncer_ || wanted_ > flushed_; });
        if (wanted_ <= flushed_)
            return;  // stopping, nothing left to flush
        // Example: with wanted_ at 5 and flushed_ at 2, one flush covers commits 3 to 5. A commit
        // made during that flush raises wanted_ to 6 and is handled by the next pass.
        const uint64_t target = wanted_;
        // Unlocked during the disk work, so Committed, WaitDurable and Spent are not held up by
        // it.
        lock.unlock();
        const auto start = std::chrono::steady_clock::now();
        const std::string failure = FlushWal();
        const auto took = std::chrono::steady_clock::now() - start;
        lock.lock();
        // A failed flush may have dropped what it failed to write, and a later one would
        // not say so: once failed, no entry counts as durable again.
        if (!failure.empty() && syncFailure_.empty())
            syncFailure_ = failure;
        // Advanced even after a failure, so that waiters wake; they then find syncFailure_ and
        // throw.
        flushed_ = target;
        ++cost_.flushes;
        cost_.flushing += took;
        // Several waiters may have targets at or below this one, so all are woken.
        syncDone_.notify_all();
    }
}

// Must be called after the commit it counts, so the flush that covers the count starts only once
// the data is in the WAL. The syncer is started under syncMutex_ on first use, so a journal that
// is only read never gets that thread.
void PaymentJournal::Committed() {
    {
        const std::lock_guard lock(syncMutex_);
        ++wanted_;
        if (!syncer_.joinable())
            syncer_ = std::thread([this] { Syncer(); });
    }
    syncWanted_.notify_one();
}

// Captures wanted_ on entry, so it waits for every commit counted so far, the caller's own
// included, and not for later ones. Example: with wanted_ at 7 and flushed_ at 5, it returns after
// a pass that started with wanted_ at 7 or more ends.
void PaymentJournal::WaitDurable() {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(syncMutex_);
    const uint64_t target = wanted_;
    syncDone_.wait(lock, [&] { return flushed_ >= target; });
    cost_.waited += std::chrono::steady_clock::now() - start;
    // Checked after every wait. One failed flush therefore makes every later call throw, even
    // after later flushes succeed.
    if (!syncFailure_.empty())
        throw std::runtime_error("Payment journal: " + syncFailure_);
}

int64_t PaymentJournal::Sent(const JournalEntry &e) {
    const int64_t id = Begin(e);
    WaitDurable();
    return id;
}

// mutex_ is held from the insert to the rowid read, so no other insert on the connection can come
// between them. The insert commits on its own when Step returns, and Committed then counts it. The
// locks are taken as mutex_ then syncMutex_, and nothing here takes them in the opposite order.
int64_t PaymentJournal::Begin(const JournalEntry &e) {
    const std::lock_guard lock(mutex_);
    Statement s(db_, Prepared(
                "INSERT INTO payments (key, time, terminal, invoice, sequence, transaction_code, "
                "function, amount, last4, state) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'sent')"));
    s.Bind(1, e.key).Bind(2, TimeText(e.time)).Bind(3, e.terminal).Bind(4, e.invoice);
    s.Bind(5, e.sequence).Bind(6, e.transactionCode).Bind(7, e.function).Bind(8, e.amount);
    s.Bind(9, e.last4);
    s.Step();
    const int64_t id = sqlite3_last_insert_rowid(db_);
    {
        const std::lock_guard costLock(syncMutex_);
        ++cost_.entries;
    }
    Committed();
    return id;
}

// Does not call Committed, so the change reaches the disk only with a later flush, if one comes.
void PaymentJournal::Outcome(int64_t id, const QString &state, const QString &authorization,
                             const QString &last4, const QStringList &answer) {
    const std::lock_guard lock(mutex_);
    Statement s(db_, Prepared("UPDATE payments SET state = ?, authorization = ?, "
                              "last4 = CASE WHEN ? = '' THEN last4 ELSE ? END, answer = ? "
                              "WHERE id = ?"));
    // last4 is bound twice for the CASE: an empty value keeps the stored one. Example: a stored
    // "4242" with a new "" stays "4242", while a new "1111" replaces it.
    s.Bind(1, state).Bind(2, authorization).Bind(3, last4).Bind(4, last4);
    s.Bind(5, answer.join(u'\n')).Bind(6, id);
    s.Step();
}

void PaymentJournal::StoreReply(int64_t id, const QString &reply) {
    const std::lock_guard lock(mutex_);
    Statement s(db_, Prepared("UPDATE payments SET reply = ? WHERE id = ?"));
    s.Bind(1, reply).Bind(2, id);
    s.Step();
}

void PaymentJournal::Finish(int64_t id, const std::optional<JournalOutcome> &outcome,
                            const QString &reply) {
    // Without an outcome only the reply is written, and the state stays as it was.
    if (!outcome) {
        StoreReply(id, reply);
        return;
    }
    const std::lock_guard lock(mutex_);
    // Same rule as Outcome: an empty last4 keeps the stored value.
    Statement s(db_, Prepared("UPDATE payments SET state = ?, authorization = ?, "
                              "last4 = CASE WHEN ? = '' THEN last4 ELSE ? END, answer = ?, "
                              "reply = ? WHERE id = ?"));
    s.Bind(1, outcome->state).Bind(2, outcome->authorization).Bind(3, outcome->last4);
    s.Bind(4, outcome->last4).Bind(5, outcome->answer.join(u'\n')).Bind(6, reply).Bind(7, id);
    s.Step();
}

void PaymentJournal::ReplaceReply(const QString &reply, const QString &sent) {
    const std::lock_guard lock(mutex_);
    // Matches on the reply text itself, so every entry written in the last hour whose reply is
    // exactly that text is changed.
    Statement s(db_, Prepared("UPDATE payments SET reply = ? WHERE reply = ? AND time >= ?"));
    // Only the newest entries can hold the reply just made.
    s.Bind(1, sent).Bind(2, reply).Bind(3, TimeText(QDateTime::currentDateTime().addSecs(-3600)));
    s.Step();
}

// where and table are pasted into the SQL, so callers pass fixed text only and put each variable
// value in values, which are bound as text to the ? marks in order. Results come newest first, and
// id orders entries that share the same millisecond.
std::vector<JournalEntry> PaymentJournal::Select(const char *where,
                                                 const std::vector<QString> &values, int limit,
                                                 const char *table) {
    // The limit is part of the text, so each new count given to Recent prepares and caches one
    // more statement.
    const std::string sql = std::string("SELECT ") + kColumns + " FROM " + table + " WHERE " + where +
                            " ORDER BY time DESC, id DESC LIMIT " + std::to_string(limit);
    const std::lock_guard lock(mutex_);
    Statement s(db_, Prepared(sql));
    for (size_t i = 0; i < values.size(); ++i)
        s.Bind(int(i) + 1, values[i]);
    std::vector<JournalEntry> out;
    while (s.Step())
        out.push_back(Row(s));
    return out;
}

// Copied under syncMutex_, because the syncer and Begin update cost_ while holding it.
PaymentJournal::Cost PaymentJournal::Spent() const {
    const std::lock_guard lock(syncMutex_);
    return cost_;
}

// reply != '' also rejects a NULL reply, because a comparison with NULL is never true.
std::optional<JournalEntry> PaymentJournal::Approved(const QString &key, const QDateTime &since) {
    // An approval the host never got a reply for (one made from the window) has nothing to
    // replay.
    const auto found = Select("key = ? AND state = 'approved' AND time >= ? AND reply != ''",
                              {key, TimeText(since)}, 1);
    return found.empty() ? std::nullopt : std::optional(found.front());
}

// INDEXED BY makes SQLite fail the prepare if the index cannot serve the query. This WHERE must
// therefore keep implying the index's own condition.
std::optional<JournalEntry> PaymentJournal::InDoubt(const QString &key) {
    // Left to itself SQLite walks every entry of the key in time order instead.
    const auto found = Select(
        "key = ? AND resolution IS NULL AND state IN ('sent', 'no answer', 'cut short')", {key}, 1,
        "payments INDEXED BY payments_in_doubt");
    return found.empty() ? std::nullopt : std::optional(found.front());
}

// At most the 1000 newest unresolved entries.
std::vector<JournalEntry> PaymentJournal::AllInDoubt() {
    return Select("resolution IS NULL AND state IN ('sent', 'no answer', 'cut short')", {}, 1000,
                  "payments INDEXED BY payments_in_doubt");
}

// "1" as the condition matches every row, so this returns the newest count entries.
std::vector<JournalEntry> PaymentJournal::Recent(int count) {
    return Select("1", {}, count);
}

// Looks across all keys: the newest approved entry that stored an answer.
QStringList PaymentJournal::LastApprovedAnswer() {
    const auto found = Select("state = 'approved' AND answer IS NOT NULL AND answer != ''", {}, 1);
    return found.empty() ? QStringList() : found.front().answer;
}

// Only rows that are unresolved and in an in-doubt state change, so a second identical call
// returns 0. sqlite3_changes is read while mutex_ is still held, before another statement can
// overwrite the count.
int PaymentJournal::Resolve(const QString &key, const QString &outcome) {
    int changed = 0;
    {
        const std::lock_guard lock(mutex_);
        Statement s(db_, Prepared("UPDATE payments SET resolution = ? WHERE key = ? AND "
                                  "resolution IS NULL AND state IN ('sent', 'no answer', "
                                  "'cut short')"));
        s.Bind(1, outcome).Bind(2, key);
        s.Step();
        changed = sqlite3_changes(db_);
    }
    // The operator's word is as final as a sent entry: on disk before it is confirmed.
    Committed();
    // Waits even when no row changed. The wait runs without mutex_, so other writers carry on
    // meanwhile.
    WaitDurable();
    return changed;
}

// Compares UTC texts, as TimeText writes them. No durability wait follows.
void PaymentJournal::PurgeBefore(const QDateTime &time) {
    const std::lock_guard lock(mutex_);
    Statement s(db_, Prepared("DELETE FROM payments WHERE time < ?"));
    s.Bind(1, TimeText(time));
    s.Step();
}

int PrintJournal(const QString &path, bool inDoubtOnly, FILE *out) {
    // A missing file means nothing can be in doubt, so the in-doubt listing returns 0 while the
    // recent listing returns 2.
    if (!QFile::exists(path)) {
        std::fprintf(out, "No payment journal at %s\n", path.toLocal8Bit().constData());
        return inDoubtOnly ? 0 : 2;
    }
    try {
        PaymentJournal journal(path);
        const std::vector<JournalEntry> entries =
            inDoubtOnly ? journal.AllInDoubt() : journal.Recent(50);
        for (const JournalEntry &e : entries) {
            // amount is in units of 1/10000, so dividing by 100 gives hundredths, shown with two
            // digits. The sign is handled apart so that / and % work on a non-negative value.
            // Examples: 123456 → 1234 → "12.34", and -5000 → 50 → "-0.50".
            const int64_t cents = (e.amount < 0 ? -e.amount : e.amount) / 100;
            const QString amount = QStringLiteral("%1%2.%3")
                                       .arg(e.amount < 0 ? "-" : "")
                                       .arg(cents / 100)
                                       .arg(cents % 100, 2, 10, QLatin1Char('0'));
            // Resolution wins over the in-doubt mark, so a resolved entry is never shown as in
            // doubt.
            QString state = e.state;
            if (!e.resolution.isEmpty())
                state += QStringLiteral(" (resolved %1)").arg(e.resolution);
            else if (PaymentJournal::InDoubtState(e.state))
                state += QStringLiteral(" (in doubt)");
            std::fprintf(out, "%s  %-8s invoice %-7s seq %-5s %10s  card %-4s  %s%s  key %s\n",
                         e.time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toUtf8().constData(),
                         e.function.toUtf8().constData(), e.invoice.toUtf8().constData(),
                         e.sequence.toUtf8().constData(), amount.toUtf8().constData(),
                         e.last4.isEmpty() ? "-" : e.last4.toUtf8().constData(),
                         state.toUtf8().constData(),
                         e.authorization.isEmpty()
                             ? ""
                             : (" AUT " + e.authorization).toUtf8().constData(),
                         e.key.toUtf8().constData());
        }
        if (inDoubtOnly && entries.empty())
            std::fprintf(out, "No payment is in doubt.\n");
        // 1 tells a script that entries are in doubt; the recent listing always returns 0 here.
        return inDoubtOnly && !entries.empty() ? 1 : 0;
    } catch (const std::exception &e) {
        std::fprintf(out, "%s\n", e.what());
        return 2;
    }
}

int ResolveJournal(const QString &path, const QString &key, const QString &outcome, FILE *out) {
    // Checked before the journal is opened, so a mistyped outcome never reaches the file.
    if (outcome != QLatin1String("approved") && outcome != QLatin1String("declined")) {
        std::fprintf(out, "The outcome is approved or declined, not %s\n",
                     outcome.toLocal8Bit().constData());
        return 2;
    }
    try {
        PaymentJournal journal(path);
        // Counts every in-doubt entry of the key, so it can be more than one.
        const int n = journal.Resolve(key, outcome);
        if (n == 0) {
            std::fprintf(out, "No payment with key %s is in doubt.\n", key.toUtf8().constData());
            return 1;
        }
        std::fprintf(out, "Payment %s resolved as %s.\n", key.toUtf8().constData(),
                     outcome.toUtf8().constData());
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(out, "%s\n", e.what());
        return 2;
    }
}

// Fields are trimmed, except function, and joined with '|'. Example: terminal " T1 ", invoice
// "1001", sequence "7", code "00", function "Sale", amount 250000 and no card give
// "T1|1001|7|00|Sale|250000".
QString PaymentKey(const QString &terminal, const QString &invoice, const QString &sequence,
                   const QString &transactionCode, const QString &function, int64_t amount,
                   const QString &cardNumber, const QByteArray &secret) {
    QString key = QStringList{terminal.trimmed(), invoice.trimmed(), sequence.trimmed(),
                              transactionCode.trimmed(), function, QString::number(amount)}
                      .join(u'|');
    const QString card = cardNumber.trimmed();
    // An empty card or "MANUAL" in any case adds no hash part.
    if (!card.isEmpty() && card.compare(QLatin1String("MANUAL"), Qt::CaseInsensitive) != 0) {
        const QByteArray digits = card.toUtf8();
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        // HMAC-SHA256 keyed with the installation secret, so the same card gives the same part
        // only under the same secret. size comes back as 32.
        HMAC(EVP_sha256(), secret.constData(), int(secret.size()),
             reinterpret_cast<const unsigned char *>(digits.constData()), size_t(digits.size()),
             mac, &size);
        // Half the hash tells cards apart as well as all of it, and keeps the key short
        // enough to type.
        key += u'|' + QString::fromLatin1(QByteArray(reinterpret_cast<char *>(mac), 16).toHex());
    }
    return key;
}

QByteArray InstallationSecret(const QString &path) {
    const QByteArray name = QFile::encodeName(path);
    int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // Only a missing file leads to making one. Any other open error is reported below.
    if (fd < 0 && errno == ENOENT) {
        unsigned char bytes[32];
        if (RAND_bytes(bytes, sizeof bytes) != 1)
            throw std::runtime_error("Cannot make the payment journal's secret");
        // O_EXCL fails if another process made the file after the first open. That process's file
        // is then read instead, so both end up with one secret.
        fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::fchmod(fd, 0600);
            // Synced before returning, so a secret whose hashes reach the journal is itself on
            // disk.
            const bool ok = ::write(fd, bytes, sizeof bytes) == ssize_t(sizeof bytes) &&
                            ::fsync(fd) == 0;
            ::close(fd);
            if (!ok)
                throw std::runtime_error("Cannot write " + path.toStdString());
            return QByteArray(reinterpret_cast<char *>(bytes), sizeof bytes);
        }
        fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);  // made meanwhile
    }
    if (fd < 0)
        throw std::runtime_error("Cannot read " + path.toStdString() + ": " + std::strerror(errno));
    char buffer[64];
    // A single read of up to 64 bytes. A file made here holds 32, and anything under 16 is
    // refused; whatever length was read is returned.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n < 16)
        throw std::runtime_error(path.toStdString() + " is not the journal's secret");
    return QByteArray(buffer, qsizetype(n));
}

}  // namespace kestrelon

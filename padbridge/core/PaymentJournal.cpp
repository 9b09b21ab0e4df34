// The payment journal on SQLite: WAL with synchronous=FULL, so a commit is on disk when it
// returns, and readers (the --journal options, support staff's sqlite3) never block PadBridge.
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

QDateTime TimeFrom(const QString &text) {
    return QDateTime::fromString(text, Qt::ISODateWithMs).toLocalTime();
}

// A prepared statement, finalised however the call ends.
class Statement {
public:
    Statement(sqlite3 *db, const char *sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK)
            Fail("prepare");
    }
    ~Statement() { sqlite3_finalize(s_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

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
        const int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            Fail("write or read");
        return false;
    }
    QString Text(int column) const {
        return QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(s_, column)));
    }
    int64_t Int(int column) const { return sqlite3_column_int64(s_, column); }

private:
    [[noreturn]] void Fail(const char *what) const {
        throw std::runtime_error(std::string("Payment journal: cannot ") + what + ": " +
                                 sqlite3_errmsg(db_));
    }
    sqlite3 *db_;
    sqlite3_stmt *s_ = nullptr;
};

constexpr const char *kColumns =
    "id, key, time, terminal, invoice, sequence, transaction_code, function, amount, last4, "
    "state, authorization, reply, answer, resolution";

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
    e.answer = answer.isEmpty() ? QStringList() : answer.split(u'\n');
    e.resolution = s.Text(14);
    return e;
}

}  // namespace

bool PaymentJournal::InDoubtState(const QString &state) {
    return state == QLatin1String("sent") || state == QLatin1String("no answer") ||
           state == QLatin1String("cut short");
}

PaymentJournal::PaymentJournal(const QString &path) : path_(path) {
    const QByteArray name = QFile::encodeName(path);
    // Made by hand first, so the file (and SQLite's -wal and -shm beside it, which take its
    // mode) is the account's alone whatever the umask.
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw std::runtime_error("Cannot open the payment journal " + path.toStdString() + ": " +
                                 std::strerror(errno));
    ::fchmod(fd, 0600);
    ::close(fd);
    if (sqlite3_open_v2(name.constData(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error("Cannot open the payment journal " + path.toStdString() + ": " +
                                 why);
    }
    sqlite3_busy_timeout(db_, 5000);
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=FULL");
    Exec("CREATE TABLE IF NOT EXISTS payments ("
         "id INTEGER PRIMARY KEY, key TEXT NOT NULL, time TEXT NOT NULL, terminal TEXT, "
         "invoice TEXT, sequence TEXT, transaction_code TEXT, function TEXT, amount INTEGER, "
         "last4 TEXT, state TEXT NOT NULL, authorization TEXT, reply TEXT, answer TEXT, "
         "resolution TEXT)");
    Exec("CREATE INDEX IF NOT EXISTS payments_by_key ON payments (key, time)");
    // Asked for every money request: only the few unresolved entries, however many entries
    // share the key (a host that sends one invoice again and again).
    Exec("CREATE INDEX IF NOT EXISTS payments_in_doubt ON payments (key) WHERE resolution IS "
         "NULL AND state IN ('sent', 'no answer', 'cut short')");
}

PaymentJournal::~PaymentJournal() {
    sqlite3_close(db_);
}

void PaymentJournal::Exec(const char *sql) {
    char *error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string why = error ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error("Payment journal " + path_.toStdString() + ": " + why);
    }
}

// Only the entry that says "sent" waits for the disk: it must be there before the record
// leaves. An outcome or reply lost to a power cut leaves its entry in doubt, the safe side,
// and the next "sent" commit takes them to the disk with it.
void PaymentJournal::Durable(bool wait) {
    if (wait != durable_) {
        Exec(wait ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
        durable_ = wait;
    }
}

int64_t PaymentJournal::Sent(const JournalEntry &e) {
    Durable(true);
    Statement s(db_,
                "INSERT INTO payments (key, time, terminal, invoice, sequence, transaction_code, "
                "function, amount, last4, state) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'sent')");
    s.Bind(1, e.key).Bind(2, TimeText(e.time)).Bind(3, e.terminal).Bind(4, e.invoice);
    s.Bind(5, e.sequence).Bind(6, e.transactionCode).Bind(7, e.function).Bind(8, e.amount);
    s.Bind(9, e.last4);
    s.Step();
    return sqlite3_last_insert_rowid(db_);
}

void PaymentJournal::Outcome(int64_t id, const QString &state, const QString &authorization,
                             const QString &last4, const QStringList &answer) {
    Durable(false);
    Statement s(db_,
                "UPDATE payments SET state = ?, authorization = ?, "
                "last4 = CASE WHEN ? = '' THEN last4 ELSE ? END, answer = ? WHERE id = ?");
    s.Bind(1, state).Bind(2, authorization).Bind(3, last4).Bind(4, last4);
    s.Bind(5, answer.join(u'\n')).Bind(6, id);
    s.Step();
}

void PaymentJournal::StoreReply(int64_t id, const QString &reply) {
    Durable(false);
    Statement s(db_, "UPDATE payments SET reply = ? WHERE id = ?");
    s.Bind(1, reply).Bind(2, id);
    s.Step();
}

void PaymentJournal::ReplaceReply(const QString &reply, const QString &sent) {
    Statement s(db_, "UPDATE payments SET reply = ? WHERE reply = ? AND time >= ?");
    // Only the newest entries can hold the reply just made.
    s.Bind(1, sent).Bind(2, reply).Bind(3, TimeText(QDateTime::currentDateTime().addSecs(-3600)));
    s.Step();
}

std::vector<JournalEntry> PaymentJournal::Select(const char *where,
                                                 const std::vector<QString> &values, int limit,
                                                 const char *table) {
    const std::string sql = std::string("SELECT ") + kColumns + " FROM " + table + " WHERE " + where +
                            " ORDER BY time DESC, id DESC LIMIT " + std::to_string(limit);
    Statement s(db_, sql.c_str());
    for (size_t i = 0; i < values.size(); ++i)
        s.Bind(int(i) + 1, values[i]);
    std::vector<JournalEntry> out;
    while (s.Step())
        out.push_back(Row(s));
    return out;
}

std::optional<JournalEntry> PaymentJournal::Approved(const QString &key, const QDateTime &since) {
    const auto found = Select("key = ? AND state = 'approved' AND time >= ?",
                              {key, TimeText(since)}, 1);
    return found.empty() ? std::nullopt : std::optional(found.front());
}

std::optional<JournalEntry> PaymentJournal::InDoubt(const QString &key) {
    // Left to itself SQLite walks every entry of the key in time order instead.
    const auto found = Select(
        "key = ? AND resolution IS NULL AND state IN ('sent', 'no answer', 'cut short')", {key}, 1,
        "payments INDEXED BY payments_in_doubt");
    return found.empty() ? std::nullopt : std::optional(found.front());
}

std::vector<JournalEntry> PaymentJournal::AllInDoubt() {
    return Select("resolution IS NULL AND state IN ('sent', 'no answer', 'cut short')", {}, 1000,
                  "payments INDEXED BY payments_in_doubt");
}

std::vector<JournalEntry> PaymentJournal::Recent(int count) {
    return Select("1", {}, count);
}

QStringList PaymentJournal::LastApprovedAnswer() {
    const auto found = Select("state = 'approved' AND answer IS NOT NULL AND answer != ''", {}, 1);
    return found.empty() ? QStringList() : found.front().answer;
}

int PaymentJournal::Resolve(const QString &key, const QString &outcome) {
    Statement s(db_,
                "UPDATE payments SET resolution = ? WHERE key = ? AND resolution IS NULL AND "
                "state IN ('sent', 'no answer', 'cut short')");
    s.Bind(1, outcome).Bind(2, key);
    s.Step();
    return sqlite3_changes(db_);
}

void PaymentJournal::PurgeBefore(const QDateTime &time) {
    Statement s(db_, "DELETE FROM payments WHERE time < ?");
    s.Bind(1, TimeText(time));
    s.Step();
}

int PrintJournal(const QString &path, bool inDoubtOnly, FILE *out) {
    if (!QFile::exists(path)) {
        std::fprintf(out, "No payment journal at %s\n", path.toLocal8Bit().constData());
        return inDoubtOnly ? 0 : 2;
    }
    try {
        PaymentJournal journal(path);
        const std::vector<JournalEntry> entries =
            inDoubtOnly ? journal.AllInDoubt() : journal.Recent(50);
        for (const JournalEntry &e : entries) {
            const int64_t cents = (e.amount < 0 ? -e.amount : e.amount) / 100;
            const QString amount = QStringLiteral("%1%2.%3")
                                       .arg(e.amount < 0 ? "-" : "")
                                       .arg(cents / 100)
                                       .arg(cents % 100, 2, 10, QLatin1Char('0'));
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
        return inDoubtOnly && !entries.empty() ? 1 : 0;
    } catch (const std::exception &e) {
        std::fprintf(out, "%s\n", e.what());
        return 2;
    }
}

int ResolveJournal(const QString &path, const QString &key, const QString &outcome, FILE *out) {
    if (outcome != QLatin1String("approved") && outcome != QLatin1String("declined")) {
        std::fprintf(out, "The outcome is approved or declined, not %s\n",
                     outcome.toLocal8Bit().constData());
        return 2;
    }
    try {
        PaymentJournal journal(path);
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

QString PaymentKey(const QString &terminal, const QString &invoice, const QString &sequence,
                   const QString &transactionCode, const QString &function, int64_t amount,
                   const QString &cardNumber, const QByteArray &secret) {
    QString key = QStringList{terminal.trimmed(), invoice.trimmed(), sequence.trimmed(),
                              transactionCode.trimmed(), function, QString::number(amount)}
                      .join(u'|');
    const QString card = cardNumber.trimmed();
    if (!card.isEmpty() && card.compare(QLatin1String("MANUAL"), Qt::CaseInsensitive) != 0) {
        const QByteArray digits = card.toUtf8();
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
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
    if (fd < 0 && errno == ENOENT) {
        unsigned char bytes[32];
        if (RAND_bytes(bytes, sizeof bytes) != 1)
            throw std::runtime_error("Cannot make the payment journal's secret");
        fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::fchmod(fd, 0600);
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
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n < 16)
        throw std::runtime_error(path.toStdString() + " is not the journal's secret");
    return QByteArray(buffer, qsizetype(n));
}

}  // namespace kestrelon

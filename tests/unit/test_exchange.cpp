// The payment-server conversation against a scripted peer on loopback.
#include "padbridge/core/Exchange.h"
#include "tests/fixtures/PadBridgeSandbox.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kestrelon;

namespace {

// Accepts one connection, reads one line, then plays its script: pieces to send (each its
// own packet) and whether to close or keep the connection open afterwards.
class ScriptedPeer {
public:
    // Binds to loopback with sin_port left zero, so the system picks a free port, which
    // getsockname reads back into port_. The thread is started last, once every member it uses is
    // set.
    explicit ScriptedPeer(std::vector<QByteArray> pieces, bool holdOpen = false)
        : pieces_(std::move(pieces)), holdOpen_(holdOpen) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(listen_, 1);
        ::getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    // Setting stop_ ends the hold-open wait before the join. If no client ever connects, the join
    // waits out Run's 5 s accept poll. The listening socket is closed only after the thread can no
    // longer touch it.
    ~ScriptedPeer() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    int port() const { return port_; }
    // Blocks until Run has called Finish. That happens after the request is read and before any
    // reply piece is sent, so the bytes returned are the whole request even while the peer keeps
    // talking.
    QByteArray received() {
        thread_done_.wait(false);
        return received_;
    }

private:
    void Run() {
        pollfd p{listen_, POLLIN, 0};
        // With no client in 5 s, Finish still runs, so a later received() does not block forever.
        if (::poll(&p, 1, 5000) <= 0)
            return Finish();
        const int c = ::accept(listen_, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buf[4096];
        // Reads until the first LF arrives. It gives up on 5 s of silence or on a closed or failed
        // connection.
        while (!received_.contains('\n')) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 5000) <= 0)
                break;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            received_.append(buf, n);
        }
        // Anything sent after the first line (a gift record's second CR LF) arrives at once.
        pollfd q{c, POLLIN, 0};
        // A 50 ms grace picks up bytes the client sent just after the first line. Only one such
        // read is made.
        if (::poll(&q, 1, 50) > 0) {
            const ssize_t n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                received_.append(buf, n);
        }
        // Called before the pieces go out, so the recorded request never includes anything sent
        // after the reply starts.
        Finish();
        for (const QByteArray &piece : pieces_) {
            ::send(c, piece.constData(), size_t(piece.size()), MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // separate packets
        }
        // With holdOpen_ the connection stays open until the destructor sets stop_. The client
        // then sees neither a close nor an end of answer, and has to time out.
        while (holdOpen_ && !stop_)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::close(c);
    }
    void Finish() {
        thread_done_ = true;
        thread_done_.notify_all();
    }

    std::vector<QByteArray> pieces_;
    bool holdOpen_;
    int listen_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // Set once by Finish. Its sequentially consistent store and load order Run's writes to
    // received_ before the read in received().
    std::atomic<bool> thread_done_{false};
    QByteArray received_;
};

// Outcome of one exchange: the lines in the order the line callback got them, whether the connect
// callback ran, and the text of a refusal or failure. Both texts empty means the answer ended
// normally.
struct Result {
    QStringList lines;
    bool connected = false;
    std::string refused;
    std::string failed;
};

Result Talk(int port, const QByteArray &record, int answerTimeoutMs = 3000,
            int maxLineLength = 64) {
    ExchangeOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    o.answerTimeoutMs = answerTimeoutMs;
    o.maxLineLength = maxLineLength;
    Result r;
    try {
        ExchangeRecord(
            o, record, [&] { r.connected = true; }, [&](const QString &l) { r.lines << l; });
    } catch (const ExchangeRefused &e) {
        r.refused = e.what();
    } catch (const ExchangeFailed &e) {
        r.failed = e.what();
    }
    return r;
}

}  // namespace

TEST(Exchange, RecordGoesOutWithCrLfAndAnswerLinesComeBack) {
    // The answer ends at the lone "." line, so "AFTER" is never delivered. A leading dot is
    // dropped from "..X", and a line ending in a bare LF counts as a line too.
    ScriptedPeer peer({"DSP:APPROVED\r\nCRN:4111111111111111\n", "..X\r\n.\r\n", "AFTER\r\n"});
    const Result r = Talk(peer.port(), "XO132010");
    EXPECT_TRUE(r.connected);
    EXPECT_EQ(r.lines, QStringList({"DSP:APPROVED", "CRN:4111111111111111", ".X"}));
    // The record goes out once, with CR LF appended.
    EXPECT_EQ(peer.received(), "XO132010\r\n");
}

TEST(Exchange, GiftRecordEndsInTwoCrLf) {
    ScriptedPeer peer({".\r\n"});
    Talk(peer.port(), "D34card\r\n");
    // A record already ending in CR LF still gets one more, giving two in a row.
    EXPECT_EQ(peer.received(), "D34card\r\n\r\n");
}

TEST(Exchange, LinesSplitAcrossPacketsStayWhole) {
    ScriptedPeer peer({"DS", "P:APP", "ROVED\r", "\nAUT:1", "23\r\n", ".", "\r\n"});
    // A CR and LF arriving in separate packets still end one line, and the pieces of a line are
    // joined before it is delivered.
    EXPECT_EQ(Talk(peer.port(), "x").lines, QStringList({"DSP:APPROVED", "AUT:123"}));
}

TEST(Exchange, FailuresKeepTheLinesReceivedSoFar) {
    {
        ScriptedPeer peer({"DSP:APPROVED\r\n"});  // closes without "."
        // A close before the "." line fails the exchange, but the line already delivered stays in
        // r.lines.
        const Result r = Talk(peer.port(), "x");
        EXPECT_EQ(r.lines, QStringList({"DSP:APPROVED"}));
        EXPECT_NE(r.failed.find("closed"), std::string::npos) << r.failed;
    }
    {
        ScriptedPeer peer({"DSP:WAIT\r\n"}, true);  // never finishes its answer
        // A 200 ms answer timeout against a peer that holds the connection open.
        const Result r = Talk(peer.port(), "x", 200);
        EXPECT_EQ(r.lines, QStringList({"DSP:WAIT"}));
        EXPECT_NE(r.failed.find("No answer"), std::string::npos) << r.failed;
    }
    {
        ScriptedPeer peer({"A:" + QByteArray(100, 'x') + "\r\n.\r\n"});
        // "A:" plus 100 x is 102 characters, over the 64 that Talk passes, so the exchange fails
        // before delivering that line.
        const Result r = Talk(peer.port(), "x");
        EXPECT_TRUE(r.lines.isEmpty());
        EXPECT_NE(r.failed.find("longer than 64"), std::string::npos) << r.failed;
    }
}

// An answer that does not end: past 1,000 lines or 1 MiB the conversation fails, whatever the
// length of each line. The caps are the defaults the program runs with.
TEST(Exchange, AnAnswerPastItsCapsFails) {
    // Builds count lines, each exactly width bytes with its CR LF. For i = 0 and width 20, "L0:"
    // is 3 bytes, then 15 x and CR LF make 20.
    const auto lines = [](int count, int width) {
        QByteArray answer;
        for (int i = 0; i < count; ++i) {
            QByteArray line = "L" + QByteArray::number(i) + ':';
            answer += line + QByteArray(width - line.size() - 2, 'x') + "\r\n";
        }
        return answer;
    };
    // 2 + 2044 + CR LF = 2048 bytes, so 512 of these make exactly 1,048,576 bytes.
    const QByteArray wide = "W:" + QByteArray(2044, 'y') + "\r\n";  // 2 KiB with its CR LF
    const struct {
        const char *what;
        QByteArray answer;
        int delivered;
        const char *failed;  // empty: the answer ended well
    } cases[] = {
        {"1,000 lines", lines(1000, 20) + ".\r\n", 1000, ""},
        {"1,001 lines", lines(1001, 20) + ".\r\n", 1000, "Answer longer than 1000 lines"},
        {"lines that never end", lines(5000, 20), 1000, "Answer longer than 1000 lines"},
        {"1 MiB", wide.repeated(512) + ".\r\n", 512, ""},
        {"1 MiB and a byte", wide.repeated(511) + "W:" + QByteArray(2045, 'y') + "\r\n.\r\n", 511,
         "Answer longer than 1048576 bytes"},
        {"wide lines that never end", wide.repeated(900), 512, "Answer longer than 1048576 bytes"},
    };
    // In "1 MiB and a byte", 511 wide lines take 1,046,528 bytes. The 2049-byte last line brings
    // the answer to 1,048,577, one past the cap, so only 511 lines arrive. The 20-byte lines stay
    // far below the byte cap, so there the line cap acts.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer peer({c.answer});
        // Uses the default line cap rather than Talk's 64, so the 2046-character wide lines are
        // judged by the program's own settings.
        const Result r = Talk(peer.port(), "x", 3000, ExchangeOptions().maxLineLength);
        EXPECT_EQ(r.lines.size(), c.delivered);
        EXPECT_EQ(r.failed, c.failed);
        if (!r.lines.isEmpty()) {
            // The last delivered line has the width of the answer's first line. The first LF's
            // index minus one drops the CR, for example 18 for the 20-byte lines.
            EXPECT_EQ(r.lines.last().size(), c.answer.indexOf('\n') - 1);
        }
    }
}

TEST(Exchange, NobodyListeningIsRefused) {
    // The test treats FreePort's port as having no listener. The exchange is therefore refused
    // before the connect callback runs, and no failure is reported.
    const int port = kestrelon::test::FreePort();
    const Result r = Talk(port, "x");
    EXPECT_FALSE(r.connected);
    EXPECT_FALSE(r.refused.empty());
    EXPECT_TRUE(r.failed.empty());
}

TEST(Exchange, PortText) {
    // Text that is not a number, is zero or negative, or is out of range like 70000 gives 3858.
    // Spaces around a valid number are ignored.
    for (const char *t : {"3858", "abc", "0", "", "-1", "70000"})
        EXPECT_EQ(PortFromText(t), 3858) << t;
    EXPECT_EQ(PortFromText("4000"), 4000);
    EXPECT_EQ(PortFromText(" 4000 "), 4000);
}

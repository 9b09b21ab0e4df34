// The socket layer against a scripted peer on loopback: whole streams, deadlines, a peer that
// goes away, and a wait without end released from another thread.
#include "hostlink/Connection.h"
#include "hostlink/HostTls.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Wire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

using namespace kestrelon::hostlink;
using namespace std::chrono_literals;

namespace {

// Turns hex text into bytes. QByteArray::fromHex skips the spaces used to group the fields.
QByteArray H(const char *hex) {
    return QByteArray::fromHex(hex);
}

// Accepts one connection and sends `reply` on it, then keeps it open until `Close` (or the
// end of the test), so the client sees only what the script sends.
class Peer {
public:
    // BoundLoopbackSocket is handed port_, which Port() later reports. The accept thread starts
    // only after the listening socket exists.
    explicit Peer(QByteArray reply) : reply_(std::move(reply)) {
        listen_ = kestrelon::test::BoundLoopbackSocket(port_, true);
        thread_ = std::thread([this] {
            // Accepts a single connection and sends the reply in one call. An empty reply sends
            // nothing, so the client only waits. accepted_ is set after the send.
            conn_ = ::accept(listen_, nullptr, nullptr);
            if (conn_ >= 0 && !reply_.isEmpty())
                (void)::send(conn_, reply_.constData(), size_t(reply_.size()), MSG_NOSIGNAL);
            accepted_ = true;
        });
    }
    // Shutting down the listening socket releases an accept still waiting when no client came, so
    // the join does not hang. The connection is closed only after the thread is done with it.
    ~Peer() {
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        Close();
        ::close(listen_);
    }
    // Closing the accepted socket lets the client see the end of the stream. Resetting conn_ makes
    // a second call do nothing.
    void Close() {
        if (conn_ >= 0)
            ::close(conn_);
        conn_ = -1;
    }
    uint16_t Port() const { return uint16_t(port_); }
    bool Accepted() const { return accepted_; }

private:
    QByteArray reply_;
    int port_ = 0;
    int listen_ = -1;
    int conn_ = -1;
    // Set by the accept thread after the reply is sent, and read from the test thread.
    std::atomic<bool> accepted_{false};
    std::thread thread_;
};

}  // namespace

TEST(HostConnection, ReadsWholeStreamsAndRefusesBrokenLengths) {
    // The first four bytes give the stream's total length, 0x18 = 24. That is exactly the length
    // of this literal, counting those four bytes.
    const QByteArray stream = H("00000018 0000 E007 00000000 00000000 0000 8002 F000 ABCD");
    const struct {
        QByteArray sent;
        bool ok;
        const char *why;
    } cases[] = {
        {stream + H("0000"), true, ""},
        {H("00000013") + QByteArray(15, '\0'), false, "sent a data stream of length 19"},
        {H("7FFFFFFF") + QByteArray(16, '\0'), false, "sent a data stream of length"},
    };
    // The first case sends two bytes past the stream, and ReceiveStream returns only the 24
    // declared. Declared lengths of 19 and 0x7FFFFFFF are refused, with the length in the message.
    for (const auto &c : cases) {
        Peer peer(c.sent);
        Connection conn("127.0.0.1", peer.Port(), 5000, "the test peer");
        if (c.ok) {
            EXPECT_EQ(conn.ReceiveStream(5000), stream);
        } else {
            try {
                conn.ReceiveStream(5000);
                ADD_FAILURE() << "accepted " << c.sent.toHex().constData();
            } catch (const HostError &e) {
                EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
            }
        }
    }
}

TEST(HostConnection, DeadlinesAndAPeerThatLeaves) {
    {
        Peer silent({});
        Connection conn("127.0.0.1", silent.Port(), 5000, "the silent peer");
        const auto start = std::chrono::steady_clock::now();
        // Nothing arrives, so the 150 ms deadline ends the read with HostError, no earlier than
        // 150 ms after the call.
        EXPECT_THROW(conn.ReceiveStream(150), HostError);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    }
    {
        // Half a stream, then the peer goes away.
        Peer leaving(H("00000018 0000 E007"));
        Connection conn("127.0.0.1", leaving.Port(), 5000, "the leaving peer");
        // accepted_ is set only after the eight bytes went out, so Close comes after them. The
        // client reads half a stream and then the end of the connection.
        ASSERT_TRUE(kestrelon::test::WaitFor([&] { return leaving.Accepted(); }));
        leaving.Close();
        try {
            conn.ReceiveStream(5000);
            ADD_FAILURE() << "a cut stream was accepted";
        } catch (const HostError &e) {
            EXPECT_NE(std::string(e.what()).find("the leaving peer closed the connection"),
                      std::string::npos)
                << e.what();
        }
    }
    // Nothing accepts on this port, so the Connection constructor itself throws.
    kestrelon::test::RefusedPort refused;
    EXPECT_THROW(Connection("127.0.0.1", uint16_t(refused.Port()), 5000, "nobody"), HostError);
}

TEST(HostConnection, AbortReleasesAWaitWithoutEnd) {
    Peer silent({});
    Connection conn("127.0.0.1", silent.Port(), 5000, "the silent peer");
    ASSERT_TRUE(kestrelon::test::WaitFor([&] { return silent.Accepted(); }));
    // ReceiveStream(-1) waits with no deadline. It runs on another thread so that this one can
    // abort it.
    auto waiting = std::async(std::launch::async, [&] {
        try {
            conn.ReceiveStream(-1);
            return std::string("returned");
        } catch (const HostError &e) {
            return std::string(e.what());
        }
    });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);  // it does wait
    // Abort from this thread ends the pending read with a HostError saying this program closed the
    // connection.
    conn.Abort();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_NE(waiting.get().find("closed by this program"), std::string::npos);
    EXPECT_THROW(conn.Send("x", 1000), HostError);  // and it stays closed
}

// The handshake is part of connecting: it keeps the connect deadline, and a peer that speaks
// no TLS is refused in words, never read as data.
TEST(HostConnection, TlsHandshakeKeepsItsDeadlineAndRefusesPlainPeers) {
    // One HostTls made from an empty QString serves both cases. Each Connection gets a 300 ms
    // connect deadline.
    const auto tls = std::make_shared<const HostTls>(QString());
    const struct {
        const char *what;
        QByteArray reply;
        std::string error;
    } cases[] = {
        {"a silent peer", {},
         "The TLS handshake with the peer at 127.0.0.1:%1 timed out after 300 ms"},
        {"a plain server's reply", H("00000018 0000 E009 00000000 00000000 0000 F003"),
         "The TLS handshake with the peer at 127.0.0.1:%1 failed: "},
    };
    for (const auto &c : cases) {
        Peer peer(c.reply);
        const std::string expected =
            QString::fromStdString(c.error).arg(peer.Port()).toStdString();
        const auto start = std::chrono::steady_clock::now();
        try {
            Connection("127.0.0.1", peer.Port(), 300, "the peer", tls);
            ADD_FAILURE() << c.what << ": the handshake went through";
        } catch (const HostError &e) {
            // rfind at position 0 checks that the message starts with the expected text. What
            // follows "failed: " comes from the TLS layer and is not checked.
            EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << c.what << ": " << e.what();
        }
        // Staying well under 3 s shows that the handshake is bound by the 300 ms connect deadline.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.what;
    }
}

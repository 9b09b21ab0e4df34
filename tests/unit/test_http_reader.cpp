/*
 * Tests HttpRequestReader, which parses HTTP/1.x requests from a buffer that grows as bytes
 * arrive. Each Feed call removes from the caller's string what it has used and returns NeedMore,
 * Complete or Refused; bytes past a complete request, such as a pipelined next one, stay in the
 * string. After Complete, TakeRequest or Request give the request, and Reset readies the reader
 * for the next request on the same connection. After Refused, RefusalStatus and RefusalText give a
 * status code and a nonempty text. TakeContinue reports a 100-continue once, and HttpReplyHead
 * builds reply headers in a fixed field order.
 */
#include "padbridge/core/HttpRequestReader.h"
#include "tests/fixtures/Wire.h"

#include <gtest/gtest.h>

using namespace kestrelon;
using Outcome = HttpRequestReader::Outcome;
using test::Gzip;

namespace {

// The header cases below use 9000 and 20000 bytes, beyond 8192; the body cases use maxBody + 1,
// with 1 << 20 = 1048576.
constexpr HttpRequestReader::Limits kLimits{8192, 1 << 20};

struct Result {
    // status and text matter only for Refused; left is whatever the reader has not consumed.
    Outcome outcome = Outcome::NeedMore;
    HttpRequest request;
    int status = 0;
    std::string text;
    std::string left;
    bool continueAsked = false;
};

// Feeds `input` in pieces of `step` bytes, as a connection would, until the reader is done.
Result ReadAll(const std::string &input, size_t step) {
    HttpRequestReader reader(kLimits);
    Result r;
    std::string pending;
    // The loop stops at the first result other than NeedMore. Feed removes consumed bytes, so
    // pending holds only what is still unread.
    for (size_t at = 0; at < input.size() && r.outcome == Outcome::NeedMore; at += step) {
        pending += input.substr(at, step);
        r.outcome = reader.Feed(pending);
        // TakeContinue reports at most once, so it is polled after every Feed and the answers are
        // OR-ed together.
        r.continueAsked = r.continueAsked || reader.TakeContinue();
        // A reader still waiting for its header may keep at most maxHeader plus the piece just
        // added; more means it is buffering without limit.
        if (r.outcome == Outcome::NeedMore && pending.size() > kLimits.maxHeader + step) {
            ADD_FAILURE() << "header bytes kept beyond the limit: " << pending.size();
            break;
        }
    }
    if (r.outcome == Outcome::Complete)
        r.request = reader.TakeRequest();
    r.status = reader.RefusalStatus();
    r.text = reader.RefusalText();
    r.left = pending;
    return r;
}

std::string Chunked(const std::string &body, size_t chunk) {
    std::string out;
    char size[32];
    // Sizes are hex via %zx, and the body ends with a zero chunk and an empty trailer. A 10-byte
    // body in chunks of 4 gives sizes 4, 4, 2, then 0.
    for (size_t at = 0; at < body.size(); at += chunk) {
        const std::string piece = body.substr(at, chunk);
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out += size + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

}  // namespace

TEST(HttpRequestReader, RequestsAndRefusals) {
    // é is two bytes in UTF-8, so doc.size() is 9, matching "Content-Length: 9". The chunked case
    // splits it 3 + 6.
    const std::string doc = "<a>é</a>";
    const std::string big(kLimits.maxBody + 1, 'x');
    // The compressed form is small on the wire, so only the size after inflating, one byte over
    // maxBody, can trigger the 413.
    const std::string bomb = Gzip(std::string(kLimits.maxBody + 1, '<'));
    const std::string gz = Gzip(doc);
    const struct {
        const char *label;
        std::string input;
        Outcome outcome;
        int status;  // refusals
        std::string method, target, body;
        bool keepAlive;
        std::string left;
    } cases[] = {
        {"length", "POST /a?b HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: 9\r\n\r\n" + doc,
         Outcome::Complete, 0, "POST", "/a?b", doc, true, ""},
        {"chunked with extension and trailer",
         "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\n<a>\r\n6\r\n" + doc.substr(3) +
             "\r\n0\r\nT: v\r\n\r\n",
         Outcome::Complete, 0, "PUT", "/", doc, true, ""},
        {"empty chunked POST", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         Outcome::Complete, 0, "POST", "/", "", true, ""},
        {"pipelined: the second stays", "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n",
         Outcome::Complete, 0, "GET", "/1", "", true, "GET /2 HTTP/1.1\r\n\r\n"},
        {"blank lines before the request", "\r\n\r\nDELETE /d HTTP/1.1\r\nContent-Length: 1\r\n\r\nz",
         Outcome::Complete, 0, "DELETE", "/d", "z", true, ""},
        {"HTTP/1.0 closes", "POST / HTTP/1.0\r\nContent-Length: 0\r\n\r\n", Outcome::Complete, 0,
         "POST", "/", "", false, ""},
        {"HTTP/1.0 keep-alive", "POST / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         Outcome::Complete, 0, "POST", "/", "", true, ""},
        {"client closes", "HEAD / HTTP/1.1\r\nConnection: close\r\n\r\n", Outcome::Complete, 0,
         "HEAD", "/", "", false, ""},
        {"gzip body is undone",
         "POST / HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: " +
             std::to_string(gz.size()) + "\r\n\r\n" + gz,
         Outcome::Complete, 0, "POST", "/", doc, true, ""},
        {"body one over the limit", "POST / HTTP/1.1\r\nContent-Length: " +
                                        std::to_string(big.size()) + "\r\n\r\n" + big,
         Outcome::Refused, 413},
        {"chunked body over the limit",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(big, 4000),
         Outcome::Refused, 413},
        {"chunk size beyond 64 bits",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\nab",
         Outcome::Refused, 400},
        {"chunk size over the limit in one chunk",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\nab",
         Outcome::Refused, 413},
        {"chunk without its line end",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX0\r\n\r\n",
         Outcome::Refused, 400},
        {"compressed body expanding past the limit",
         "POST / HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: " +
             std::to_string(bomb.size()) + "\r\n\r\n" + bomb,
         Outcome::Refused, 413},
        {"unknown content coding",
         "POST / HTTP/1.1\r\nContent-Encoding: br\r\nContent-Length: 1\r\n\r\nx", Outcome::Refused,
         415},
        {"broken gzip", "POST / HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
         Outcome::Refused, 400},
        {"request line too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n",
         Outcome::Refused, 414},
        {"request line never ends", "GET /" + std::string(20000, 'a'), Outcome::Refused, 414},
        {"header field too long", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
         Outcome::Refused, 431},
        {"too many header fields", "GET / HTTP/1.1\r\n" + [] {
             // Every field is short, so the 431 comes from the number or total size of the fields,
             // not from one long line.
             std::string many;
             for (int i = 0; i < 1000; ++i)
                 many += "X" + std::to_string(i) + ": v\r\n";
             return many;
         }() + "\r\n",
         Outcome::Refused, 431},
        {"length and chunked together",
         "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         Outcome::Refused, 400},
        {"two different lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde",
         Outcome::Refused, 400},
        {"length not a number", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", Outcome::Refused,
         400},
        {"transfer coding other than chunked",
         "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc", Outcome::Refused, 400},
        {"unknown method", "BREW / HTTP/1.1\r\n\r\n", Outcome::Refused, 400},
        {"not HTTP at all", "hello\r\n\r\n", Outcome::Refused, 400},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", Outcome::Refused, 400},
        {"GET with a length", "GET / HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", Outcome::Refused,
         400},
        {"OPTIONS chunked", "OPTIONS / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
         Outcome::Refused, 400},
    };
    for (const auto &c : cases) {
        // Three feed sizes: everything at once (1 << 30 exceeds any input), 7 bytes to split
        // tokens across calls, and single bytes.
        for (const size_t step : {size_t(1) << 30, size_t(7), size_t(1)}) {
            // Only the roughly 1 MiB body cases exceed 20000 bytes.
            if (step == 1 && c.input.size() > 20000)
                continue;  // byte by byte only where it stays quick
            SCOPED_TRACE(std::string(c.label) + ", fed " + std::to_string(step) + " at a time");
            const Result r = ReadAll(c.input, step);
            ASSERT_EQ(r.outcome, c.outcome) << r.status << " " << r.text;
            if (c.outcome == Outcome::Refused) {
                EXPECT_EQ(r.status, c.status) << r.text;
                EXPECT_FALSE(r.text.empty());
                continue;
            }
            EXPECT_EQ(r.request.method, c.method);
            EXPECT_EQ(r.request.target, c.target);
            EXPECT_EQ(r.request.body, c.body);
            EXPECT_EQ(r.request.keepAlive, c.keepAlive);
            // head must be true for HEAD requests and false otherwise.
            EXPECT_EQ(r.request.head, c.method == "HEAD");
            // Only when everything was fed at once has the reader seen the pipelined rest; with
            // smaller steps it has not arrived yet.
            if (step > c.input.size()) {
                EXPECT_EQ(r.left, c.left);
            }
        }
    }
}

// One connection reads its requests one after the other with the same reader.
TEST(HttpRequestReader, NextRequestAfterReset) {
    HttpRequestReader reader(kLimits);
    std::string in =
        "POST /1 HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: 2\r\n\r\nab"
        "POST /2 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\ncd\r\n0\r\n\r\n"
        "GET /3";
    // One Feed holds all three requests; it stops after the first and leaves the other two in
    // `in`.
    ASSERT_EQ(reader.Feed(in), Outcome::Complete);
    HttpRequest first = reader.TakeRequest();
    EXPECT_EQ(first.contentType, "text/xml");
    EXPECT_EQ(first.body, "ab");
    reader.Reset();
    ASSERT_EQ(reader.Feed(in), Outcome::Complete);
    EXPECT_EQ(reader.Request().target, "/2");
    EXPECT_EQ(reader.Request().body, "cd");
    // The empty contentType shows that Reset drops the fields of the first request instead of
    // carrying them over.
    EXPECT_EQ(reader.Request().contentType, "");
    reader.Reset();
    // The incomplete request line is left in `in` until more bytes come, while Started already
    // reports it.
    EXPECT_EQ(reader.Feed(in), Outcome::NeedMore);
    EXPECT_TRUE(reader.Started());
    EXPECT_FALSE(reader.HeaderDone());
    EXPECT_EQ(in, "GET /3");
}

// The client holds its body back until it is told to send it, once.
TEST(HttpRequestReader, ContinueIsAskedOnceAndOnlyWhileTheBodyIsMissing) {
    HttpRequestReader reader(kLimits);
    // The Expect value matches regardless of case ("100-Continue").
    std::string in = "POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\n";
    EXPECT_EQ(reader.Feed(in), Outcome::NeedMore);
    EXPECT_TRUE(reader.TakeContinue());
    EXPECT_FALSE(reader.TakeContinue());
    in = "ok";
    EXPECT_EQ(reader.Feed(in), Outcome::Complete);

    HttpRequestReader whole(kLimits);
    std::string all = "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok";
    // The body arrived in the same Feed, so there is nothing to ask for and no continue is
    // reported.
    EXPECT_EQ(whole.Feed(all), Outcome::Complete);
    EXPECT_FALSE(whole.TakeContinue());

    HttpRequestReader old(kLimits);
    std::string ten = "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
    // An HTTP/1.0 client is never sent a continue.
    EXPECT_EQ(old.Feed(ten), Outcome::NeedMore);
    EXPECT_FALSE(old.TakeContinue());
}

// The header fields and their order are what the host has always been sent.
TEST(HttpRequestReader, ReplyHead) {
    // With keep-alive, Keep-Alive carries the timeout and max values 5 and 100. Without it,
    // Connection: close comes first, and an empty content type leaves out Content-Type.
    EXPECT_EQ(HttpReplyHead(200, "text/xml; charset=utf-8", 1441, true, 5, 100),
              "HTTP/1.1 200 OK\r\nContent-Length: 1441\r\nContent-Type: text/xml; "
              "charset=utf-8\r\nKeep-Alive: timeout=5, max=100\r\n\r\n");
    EXPECT_EQ(HttpReplyHead(413, "text/xml; charset=utf-8", 12, false, 5, 100),
              "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: "
              "12\r\nContent-Type: text/xml; charset=utf-8\r\n\r\n");
    EXPECT_EQ(HttpReplyHead(431, "", 0, false, 5, 100),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
              "Content-Length: 0\r\n\r\n");
}

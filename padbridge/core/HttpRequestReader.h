#pragma once

// Reads HTTP/1.x requests from the bytes of one connection under fixed limits, and writes
// the replies. No sockets here: the listener feeds whatever arrived and acts on the outcome.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kestrelon {

struct HttpRequest {
    std::string method;
    std::string target;
    std::string contentType;
    std::string body;  // after any Content-Encoding was undone
    bool keepAlive = true;
    bool head = false;  // answered with the headers only
};

class HttpRequestReader {
public:
    struct Limits {
        size_t maxHeader = 8 << 10;  // request line and header fields together
        size_t maxBody = 1 << 20;    // the body as sent, and again once decoded
    };
    enum class Outcome {
        NeedMore,  // everything given was taken; feed more bytes
        Complete,  // Request() is whole; the rest of the input belongs to the next request
        Refused,   // RefusalStatus()/RefusalText() say why; the connection cannot go on
    };

    explicit HttpRequestReader(Limits limits);
    ~HttpRequestReader();
    HttpRequestReader(const HttpRequestReader &) = delete;
    HttpRequestReader &operator=(const HttpRequestReader &) = delete;

    // Takes bytes from the front of `input` and erases what it took. Bytes of a header that
    // is not yet complete stay in `input`, so the caller keeps appending to the same string.
    Outcome Feed(std::string &input);

    // Any byte of a request (not counting blank lines before it) has been seen.
    bool Started() const { return started_; }
    bool HeaderDone() const;
    // True once per request: the client waits for "100 Continue" before it sends the body.
    bool TakeContinue();

    const HttpRequest &Request() const { return request_; }
    HttpRequest TakeRequest() { return std::move(request_); }
    int RefusalStatus() const { return refusalStatus_; }
    const std::string &RefusalText() const { return refusalText_; }

    // Ready for the next request of the same connection.
    void Reset();

private:
    Outcome Refuse(int status, std::string text);
    Outcome Finish();

    struct Parser;
    Limits limits_;
    std::unique_ptr<Parser> parser_;
    HttpRequest request_;
    bool started_ = false;
    size_t consumed_ = 0;  // bytes of this request the parser has taken
    bool continueChecked_ = false;
    int refusalStatus_ = 0;
    std::string refusalText_;
};

// The status line's reason phrase for the codes this server sends.
const char *HttpReasonPhrase(int status);

// A whole reply: status line, the header fields the host has always received, and the body
// (left out for HEAD, with the length it would have had).
std::string HttpReplyHead(int status, const char *contentType, size_t bodySize, bool keepAlive,
                          int idleSeconds, int keepAliveRequests);

inline constexpr std::string_view kHttpContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace kestrelon

#include "padbridge/core/HttpRequestReader.h"

#include <boost/beast/http.hpp>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace kestrelon {

namespace http = boost::beast::http;

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view View(boost::beast::string_view s) {
    return {s.data(), s.size()};
}

std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The methods the host's clients use; every one of them reaches the same handler.
bool KnownMethod(std::string_view m) {
    static constexpr std::array<std::string_view, 7> kMethods = {
        "GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
    return std::find(kMethods.begin(), kMethods.end(), m) != kMethods.end();
}

// Methods whose body nobody expects to be read; a document sent with one of them would
// be carried out as something other than what the host sent.
bool BodylessMethod(std::string_view m) {
    return m == "GET" || m == "HEAD" || m == "OPTIONS";
}

enum class Inflated { Ok, TooLarge, Broken };

// gzip or zlib data, detected from its header; the output is capped as it grows, so a
// small compressed body cannot expand past the limit in memory.
Inflated Inflate(const std::string &in, size_t limit, std::string &out) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 32) != Z_OK)
        return Inflated::Broken;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = uInt(in.size());
    std::array<char, 16384> chunk;
    Inflated result = Inflated::Broken;
    while (true) {
        z.next_out = reinterpret_cast<Bytef *>(chunk.data());
        z.avail_out = uInt(chunk.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        const size_t produced = chunk.size() - z.avail_out;
        if (out.size() + produced > limit) {
            result = Inflated::TooLarge;
            break;
        }
        out.append(chunk.data(), produced);
        if (rc == Z_STREAM_END) {
            result = z.avail_in == 0 ? Inflated::Ok : Inflated::Broken;
            break;
        }
        if (rc != Z_OK || (produced == 0 && z.avail_in == 0))
            break;
    }
    inflateEnd(&z);
    return result;
}

}  // namespace

struct HttpRequestReader::Parser {
    http::request_parser<http::string_body> p;
};

HttpRequestReader::HttpRequestReader(Limits limits) : limits_(limits) {
    Reset();
}

HttpRequestReader::~HttpRequestReader() = default;

void HttpRequestReader::Reset() {
    parser_ = std::make_unique<Parser>();
    parser_->p.header_limit(std::uint32_t(limits_.maxHeader));
    parser_->p.body_limit(limits_.maxBody);
    parser_->p.eager(true);
    request_ = {};
    started_ = false;
    consumed_ = 0;
    continueChecked_ = false;
    refusalStatus_ = 0;
    refusalText_.clear();
}

bool HttpRequestReader::HeaderDone() const {
    return parser_->p.is_header_done();
}

bool HttpRequestReader::TakeContinue() {
    if (continueChecked_ || !parser_->p.is_header_done() || parser_->p.is_done())
        return false;
    continueChecked_ = true;
    const auto &req = parser_->p.get();
    return req.version() >= 11 && EqualsNoCase(Trimmed(View(req[http::field::expect])), "100-continue");
}

HttpRequestReader::Outcome HttpRequestReader::Refuse(int status, std::string text) {
    refusalStatus_ = status;
    refusalText_ = std::move(text);
    return Outcome::Refused;
}

HttpRequestReader::Outcome HttpRequestReader::Feed(std::string &input) {
    if (refusalStatus_ != 0)
        return Outcome::Refused;
    auto &p = parser_->p;
    if (!started_) {
        // Some clients end a body with an extra line break; it is not the next request.
        size_t blank = 0;
        while (blank < input.size() && (input[blank] == '\r' || input[blank] == '\n'))
            ++blank;
        input.erase(0, blank);
        if (input.empty())
            return Outcome::NeedMore;
        started_ = true;
    }

    size_t taken = 0;
    boost::beast::error_code ec;
    while (taken < input.size() && !p.is_done()) {
        const bool headerBefore = p.is_header_done();
        // The parser expects a chunked body's last chunk ("0" CRLF, then the trailer) in
        // pieces of at least five bytes. A whole message always ends with that many
        // untaken, so holding fewer back never stalls one.
        if (headerBefore && p.chunked() && input.size() - taken < 5)
            break;
        const size_t n = p.put(boost::asio::buffer(input.data() + taken, input.size() - taken), ec);
        taken += n;
        if (ec == http::error::need_more) {
            ec = {};
            // A header is parsed only once it is whole; its bytes stay with the caller.
            if (n == 0)
                break;
            continue;
        }
        if (ec)
            break;
        if (!headerBefore && p.is_header_done()) {
            // Checked before the body arrives, so a refused request's body is never kept.
            const auto &req = p.get();
            const std::string method(req.method_string());
            if (!KnownMethod(method))
                return Refuse(400, "Method " + method + " is not supported");
            if (req.find(http::field::transfer_encoding) != req.end() && !p.chunked())
                return Refuse(400, "Transfer-Encoding " +
                                       std::string(req[http::field::transfer_encoding]) +
                                       " is not supported");
        }
        if (n == 0)
            break;
    }
    input.erase(0, taken);
    consumed_ += taken;

    if (ec == http::error::header_limit) {
        // The request line alone was too long when it did not end within the limit. The
        // parser takes the request line as soon as it is whole.
        const size_t lineEnd = input.find('\n');
        return consumed_ > 0 || (lineEnd != std::string::npos && lineEnd < limits_.maxHeader)
                   ? Refuse(431, "Request header is larger than " +
                                     std::to_string(limits_.maxHeader) + " bytes")
                   : Refuse(414, "Request line is longer than " +
                                     std::to_string(limits_.maxHeader) + " bytes");
    }
    if (ec == http::error::body_limit)
        return Refuse(413, "Request is larger than " + std::to_string(limits_.maxBody) + " bytes");
    if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension)
        return Refuse(400, "Chunked body is malformed");
    if (ec == http::error::bad_content_length)
        return Refuse(400, "Content-Length is not valid");
    if (ec == http::error::bad_transfer_encoding)
        return Refuse(400, "Transfer-Encoding is not valid");
    if (ec)
        return Refuse(400, "Malformed HTTP request (" + ec.message() + ")");
    if (!p.is_header_done() && input.size() > limits_.maxHeader)
        return Refuse(431, "Request header is larger than " + std::to_string(limits_.maxHeader) +
                               " bytes");
    return p.is_done() ? Finish() : Outcome::NeedMore;
}

HttpRequestReader::Outcome HttpRequestReader::Finish() {
    auto &p = parser_->p;
    auto &req = p.get();
    request_.method = std::string(req.method_string());
    request_.target = std::string(req.target());
    request_.contentType = std::string(req[http::field::content_type]);
    request_.keepAlive = p.keep_alive();
    request_.head = request_.method == "HEAD";
    request_.body = std::move(req.body());

    const bool sentBody = p.chunked() ? !request_.body.empty() : p.content_length().value_or(0) > 0;
    if (sentBody && BodylessMethod(request_.method))
        return Refuse(400, "A request document must be sent with POST");

    const std::string_view coding = Trimmed(View(req[http::field::content_encoding]));
    if (!coding.empty() && !EqualsNoCase(coding, "identity")) {
        if (!EqualsNoCase(coding, "gzip") && !EqualsNoCase(coding, "x-gzip") &&
            !EqualsNoCase(coding, "deflate"))
            return Refuse(415, "Content-Encoding " + std::string(coding) + " is not supported");
        std::string decoded;
        switch (Inflate(request_.body, limits_.maxBody, decoded)) {
        case Inflated::Ok:
            request_.body = std::move(decoded);
            break;
        case Inflated::TooLarge:
            return Refuse(413, "Request is larger than " + std::to_string(limits_.maxBody) +
                                   " bytes");
        case Inflated::Broken:
            return Refuse(400, "Compressed body is malformed");
        }
    }
    return Outcome::Complete;
}

const char *HttpReasonPhrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
    }
}

std::string HttpReplyHead(int status, const char *contentType, size_t bodySize, bool keepAlive,
                          int idleSeconds, int keepAliveRequests) {
    // The fields and their order are the ones the host has always been sent.
    std::string out = "HTTP/1.1 " + std::to_string(status) + ' ' + HttpReasonPhrase(status) +
                      "\r\n";
    if (!keepAlive)
        out += "Connection: close\r\n";
    out += "Content-Length: " + std::to_string(bodySize) + "\r\n";
    if (contentType && *contentType)
        out += std::string("Content-Type: ") + contentType + "\r\n";
    if (keepAlive)
        out += "Keep-Alive: timeout=" + std::to_string(idleSeconds) +
               ", max=" + std::to_string(keepAliveRequests) + "\r\n";
    out += "\r\n";
    return out;
}

}  // namespace kestrelon

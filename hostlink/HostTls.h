#pragma once

// What a connection to the secure host servers trusts: TLS 1.2 or later, the host's
// certificate checked against the CA file (or the system's trust store) and its name. Loaded
// once per system and shared by its connections.

#include <QString>

#include <string>

struct ssl_ctx_st;

namespace kestrelon::hostlink {

class HostTls {
public:
    // Throws HostError when the CA file cannot be read or holds no certificate.
    explicit HostTls(QString caFile);
    ~HostTls();
    HostTls(const HostTls &) = delete;
    HostTls &operator=(const HostTls &) = delete;

    ssl_ctx_st *Native() const { return ctx_; }
    // Where the host's CA must be, in words: the file's path or "the system's trust store".
    std::string TrustedCAs() const;

private:
    QString caFile_;
    ssl_ctx_st *ctx_ = nullptr;
};

// The text of OpenSSL's queued errors, oldest first, and the queue emptied.
std::string TakeTlsErrors();

}  // namespace kestrelon::hostlink

/*
 * Builds the OpenSSL client context shared by a system's secure connections: TLS 1.2 or later, a
 * required peer check, and trust from either the named CA file or OpenSSL's default paths. Every
 * failure becomes a HostError carrying OpenSSL's queued error text from TakeTlsErrors.
 */
#include "hostlink/HostTls.h"

#include "hostlink/CaFile.h"

#include "hostlink/HostText.h"

#include <QFile>
#include <QFileInfo>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

namespace kestrelon::hostlink {

// Drains this thread's OpenSSL error queue, joining entries with "; ". An empty queue gives an
// empty string, and draining keeps old errors out of later messages.
std::string TakeTlsErrors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += (text.empty() ? "" : "; ") + std::string(buffer);
    }
    return text;
}

HostTls::HostTls(QString caFile) : caFile_(std::move(caFile)) {
    if (!caFile_.isEmpty()) {
        // CaFileProblem checks the file before any OpenSSL object exists, so an unreadable file is
        // reported in its own words.
        const std::string why = CaFileProblem(caFile_);
        if (!why.empty())
            throw HostError("The CA file " + caFile_.toStdString() + " cannot be read: " + why);
    }
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_)
        throw HostError("TLS cannot be set up: " + TakeTlsErrors());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // SSL_VERIFY_PEER with no callback makes the handshake fail when the host's chain does not
    // verify.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // Every data stream carries its length, so a connection cut short shows anyway; without
    // this OpenSSL 3 reports a plain close as a protocol error.
    SSL_CTX_set_options(ctx_, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Lets SSL_write report success after writing part of a buffer.
    SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE);
    const QByteArray path = QFile::encodeName(caFile_);
    const bool loaded = caFile_.isEmpty()
                            ? SSL_CTX_set_default_verify_paths(ctx_) == 1
                            : SSL_CTX_load_verify_locations(ctx_, path.constData(), nullptr) == 1;
    // ctx_ is freed here because a constructor that throws does not run the destructor.
    if (!loaded) {
        const std::string why = TakeTlsErrors();
        SSL_CTX_free(ctx_);
        throw HostError(caFile_.isEmpty() ? "The system's trust store cannot be used: " + why
                                          : "The CA file " + caFile_.toStdString() +
                                                " cannot be used: " + why);
    }
}

HostTls::~HostTls() {
    SSL_CTX_free(ctx_);
}

std::string HostTls::TrustedCAs() const {
    return caFile_.isEmpty() ? std::string("the system's trust store") : caFile_.toStdString();
}

}  // namespace kestrelon::hostlink

// The intake's TLS context, built from the files named in the settings with an error that
// tells the site which file to fix.
#include "padbridge/core/ServerTls.h"

#include <boost/asio/ssl/context.hpp>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kestrelon {

namespace asio = boost::asio;

namespace {

// Enough for a certificate chain or a CA bundle; a bigger file is the wrong file.
constexpr off_t kMaxPemFile = 4 << 20;

[[noreturn]] void Fail(const std::string &text) {
    ERR_clear_error();
    throw std::runtime_error(text);
}

// The whole file, read from one descriptor, so the permissions checked are those of the
// bytes loaded. The key's bytes are wiped by the caller once OpenSSL holds the key.
struct PemFile {
    std::string text;
    mode_t mode = 0;
};

PemFile ReadPem(const QString &what, const QString &path) {
    const std::string name = path.toStdString();
    const std::string label = what.toStdString() + " " + name;
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        Fail(label + " cannot be read: " + std::strerror(errno));
    struct stat st {};
    PemFile out;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxPemFile) {
        ::close(fd);
        Fail(label + " is not a PEM file");
    }
    out.mode = st.st_mode;
    out.text.resize(size_t(st.st_size));
    size_t at = 0;
    while (at < out.text.size()) {
        const ssize_t n = ::read(fd, out.text.data() + at, out.text.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        at += size_t(n);
    }
    ::close(fd);
    out.text.resize(at);
    return out;
}

std::string Reason(const boost::system::error_code &ec) {
    return ec.message();
}

}  // namespace

std::shared_ptr<asio::ssl::context> MakeServerTlsContext(const ServerTlsFiles &files) {
    if (files.certificate.isEmpty() || files.key.isEmpty())
        Fail("HTTPS needs both [Connect] TlsCertificate and TlsKey");

    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX *native = ctx->native_handle();
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use |
                     asio::ssl::context::no_compression);
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    // A client asking for renegotiation gets nothing but costs the lane handshakes.
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Hundreds of idle connections must not each hold TLS buffers.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    static constexpr unsigned char kSessionContext[] = "kestrelon-intake";
    SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
    boost::system::error_code ec;
    const std::string certName = files.certificate.toStdString();
    const PemFile certificate = ReadPem(QStringLiteral("TLS certificate file"), files.certificate);
    ctx->use_certificate_chain(asio::buffer(certificate.text), ec);
    if (ec)
        Fail("TLS certificate file " + certName + " holds no usable certificate: " + Reason(ec));

    const std::string keyName = files.key.toStdString();
    PemFile key = ReadPem(QStringLiteral("TLS key file"), files.key);
    if (key.mode & (S_IRWXG | S_IRWXO)) {
        OPENSSL_cleanse(key.text.data(), key.text.size());
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(key.mode & 07777));
        Fail("TLS key file " + keyName + " can be read or changed by other accounts (mode " +
             mode + "): make it readable by its owner only (chmod 600)");
    }
    EVP_PKEY *pkey = nullptr;
    if (BIO *bio = BIO_new_mem_buf(key.text.data(), int(key.text.size()))) {
        // No pass phrase: an encrypted key fails here instead of asking on a terminal.
        pkey = PEM_read_bio_PrivateKey(bio, nullptr, [](char *, int, int, void *) { return 0; },
                                       nullptr);
        BIO_free(bio);
    }
    OPENSSL_cleanse(key.text.data(), key.text.size());
    if (!pkey)
        Fail("TLS key file " + keyName + " holds no usable private key (an encrypted key " +
             "cannot be used)");
    const bool belongs = X509_check_private_key(SSL_CTX_get0_certificate(native), pkey) == 1;
    const bool used = belongs && SSL_CTX_use_PrivateKey(native, pkey) == 1;
    EVP_PKEY_free(pkey);
    if (!belongs)
        Fail("TLS key file " + keyName + " does not belong to the certificate in " + certName);
    if (!used)
        Fail("TLS key file " + keyName + " holds no usable private key");

    if (!files.clientCA.isEmpty()) {
        const std::string caName = files.clientCA.toStdString();
        const PemFile ca = ReadPem(QStringLiteral("TLS client CA file"), files.clientCA);
        ctx->add_certificate_authority(asio::buffer(ca.text), ec);
        if (ec)
            Fail("TLS client CA file " + caName + " holds no usable certificate: " + Reason(ec));
        // The CA's name goes with the request for a certificate, so a client holding
        // several picks the right one.
        STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(caName.c_str());
        if (!names)
            Fail("TLS client CA file " + caName + " holds no usable certificate");
        SSL_CTX_set_client_CA_list(native, names);
        ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
    ERR_clear_error();
    return ctx;
}

}  // namespace kestrelon

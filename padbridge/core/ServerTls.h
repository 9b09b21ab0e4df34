#pragma once

// The HTTPS side of the intake: the server's certificate and key, and the client CA that a
// host's certificate must be signed by.

#include <QString>

#include <memory>

namespace boost::asio::ssl {
class context;
}

namespace kestrelon {

struct ServerTlsFiles {
    QString certificate;  // PEM: the server's certificate, then any intermediates
    QString key;          // PEM: its private key, readable by its owner only
    QString clientCA;     // PEM: when set, a client must show a certificate this CA signed

    bool Enabled() const { return !certificate.isEmpty() || !key.isEmpty() || !clientCA.isEmpty(); }
    bool operator==(const ServerTlsFiles &) const = default;
};

// TLS 1.2 and 1.3 only. Throws std::runtime_error saying which file is wrong and why; the
// key's text is never part of a message.
std::shared_ptr<boost::asio::ssl::context> MakeServerTlsContext(const ServerTlsFiles &files);

}  // namespace kestrelon

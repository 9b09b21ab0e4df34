#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <stdexcept>

namespace kestrelon {

// One conversation with the payment server: connect, write the record and CR LF, read answer
// lines until the line ".", close. Nothing outlives the call.
struct ExchangeOptions {
    QString host;
    int port = 3858;
    int connectTimeoutMs = 10000;
    int answerTimeoutMs = 300000;  // per line: a customer may take long at the pin pad
    int maxLineLength = 16384;
    // The answer's lines before ".", and their bytes with their line ends: a payment server
    // that never ends its answer must not fill the memory or the activity list.
    int maxAnswerLines = 1000;
    int maxAnswerBytes = 1 << 20;
};

// Nobody listens on the port.
struct ExchangeRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Anything else that ends a conversation early: time-outs, a closed or broken connection, an
// over-long line or answer, a name that does not resolve.
struct ExchangeFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// `onConnected` runs once the connection stands, `onLine` for every answer line (CR dropped,
// a leading ".." losing one dot), in order. Throws ExchangeRefused or ExchangeFailed; lines
// delivered before a failure stay delivered.
void ExchangeRecord(const ExchangeOptions &options, const QByteArray &record,
                    const std::function<void()> &onConnected,
                    const std::function<void(const QString &)> &onLine);

// The port text of the console: anything that is no positive port number gives 3858.
int PortFromText(const QString &text);

}  // namespace kestrelon

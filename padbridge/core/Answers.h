#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace kestrelon {

// Reads the payment server's answer lines: masks card data in the lines themselves, and
// builds the reply fragment from the tag lines, RES lines and receipt sections. Every value
// is escaped on its way into the fragment. `onSignature` runs for each line naming a
// captured signature, `onDisplay` with each display text for the operator.
struct AnswerReading {
    QString fragment;
    bool approved = false;
};

AnswerReading ReadAnswer(QStringList &lines, bool giftItem, const QString &tagList,
                         const std::function<void()> &onSignature,
                         const std::function<void(const QString &)> &onDisplay);

}  // namespace kestrelon

#pragma once

#include <QDateTime>

#include <functional>

namespace kestrelon {

// Local wall-clock time. Tests swap the source to pin time stamps, file names and timer
// intervals; the program itself never sets it.
class Clock {
public:
    using Source = std::function<QDateTime()>;
    static QDateTime Now();
    static void Set(Source source);  // empty source: back to the system clock
};

}  // namespace kestrelon

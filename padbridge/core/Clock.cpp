/*
 * Gives the installed source's time when one is set, otherwise local system time; the source is
 * set and called under one mutex.
 */
#include "padbridge/core/Clock.h"

#include <mutex>

namespace kestrelon {

namespace {
std::mutex g_mutex;
Clock::Source g_source;
}  // namespace

QDateTime Clock::Now() {
    {
        std::lock_guard lock(g_mutex);
        if (g_source)
            return g_source();
    }
    return QDateTime::currentDateTime();
}

void Clock::Set(Source source) {
    std::lock_guard lock(g_mutex);
    g_source = std::move(source);
}

}  // namespace kestrelon

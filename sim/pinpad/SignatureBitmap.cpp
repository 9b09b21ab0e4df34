/*
 * Draws one fixed signature image and writes it out as a BMP file. A Canvas holding one flag per
 * pixel is inked with Bresenham lines along a parametric curve, plus an underline. BuildBitmap
 * then writes a 54-byte header and the pixels as 24-bit rows, bottom row first. SignatureBitmap
 * keeps that result in a function-local static, and WriteSignatureFile copies those bytes to disk
 * through a temporary file and a rename.
 */
#include "sim/pinpad/SignatureBitmap.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace kestrelon::sim {

namespace {

// BMP rows are padded to a multiple of four bytes: 346 * 3 = 1038 rounds up to 1040, leaving two
// pad bytes per row.
constexpr int kRowBytes = (kSignatureWidth * 3 + 3) / 4 * 4;
constexpr int kPixelBytes = kRowBytes * kSignatureHeight;
// A 14-byte file header followed by the 40-byte info header, so pixel data starts at offset 54.
constexpr int kHeaderBytes = 14 + 40;

// Little-endian byte order, as the BMP header fields use.
void Put16(std::string &out, std::uint16_t v) {
    out += char(v & 0xFF);
    out += char(v >> 8);
}

void Put32(std::string &out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out += char((v >> (8 * i)) & 0xFF);
}

class Canvas {
public:
    Canvas() : ink_(size_t(kSignatureWidth) * kSignatureHeight, false) {}

    // A 2x2 pen, so the stroke stays visible when the image is scaled down.
    void Dot(int x, int y) {
        for (int dy = 0; dy < 2; ++dy) {
            for (int dx = 0; dx < 2; ++dx) {
                const int px = x + dx;
                const int py = y + dy;
                // Pixels off the canvas are dropped, so strokes near the edges need no bounds care
                // from callers.
                if (px >= 0 && px < kSignatureWidth && py >= 0 && py < kSignatureHeight)
                    ink_[size_t(py) * kSignatureWidth + size_t(px)] = true;
            }
        }
    }

    // Integer Bresenham line for every direction; both end points are inked, so consecutive
    // segments share their joint.
    void Line(int x0, int y0, int x1, int y1) {
        const int dx = std::abs(x1 - x0);
        const int dy = -std::abs(y1 - y0);
        const int sx = x0 < x1 ? 1 : -1;
        const int sy = y0 < y1 ? 1 : -1;
        int err = dx + dy;
        while (true) {
            Dot(x0, y0);
            if (x0 == x1 && y0 == y1)
                return;
            const int e2 = 2 * err;
            if (e2 >= dy) {
                err += dy;
                x0 += sx;
            }
            if (e2 <= dx) {
                err += dx;
                y0 += sy;
            }
        }
    }

    bool Ink(int x, int y) const { return ink_[size_t(y) * kSignatureWidth + size_t(x)]; }

private:
    std::vector<bool> ink_;
};

std::string BuildBitmap() {
    Canvas canvas;
    // A looping stroke from left to right, like a hurried signature.
    const double pi = std::acos(-1.0);
    int lastX = 0;
    int lastY = 0;
    constexpr int kSteps = 600;
    for (int i = 0; i <= kSteps; ++i) {
        const double t = double(i) / kSteps;
        // x stays within 10..328 and y within 8..76, inside the 346 by 84 canvas.
        const double x = 24 + 290 * t + 14 * std::sin(2 * pi * 7 * t);
        const double y =
            42 + 24 * std::sin(2 * pi * 3 * t) * (1 - 0.4 * t) + 10 * std::cos(2 * pi * 7 * t);
        const int px = int(std::lround(x));
        const int py = int(std::lround(y));
        // Joining successive samples with lines keeps the stroke unbroken where the curve moves
        // more than a pixel per step.
        if (i > 0)
            canvas.Line(lastX, lastY, px, py);
        lastX = px;
        lastY = py;
    }
    // The underline.
    canvas.Line(40, 74, 300, 72);

    std::string out;
    out.reserve(kHeaderBytes + kPixelBytes);
    out += "BM";
    // Total file size: 54 + 1040 * 84 = 54 + 87360 = 87414 bytes.
    Put32(out, kHeaderBytes + kPixelBytes);
    Put32(out, 0);
    Put32(out, kHeaderBytes);
    Put32(out, 40);
    Put32(out, kSignatureWidth);
    Put32(out, kSignatureHeight);  // positive: rows bottom-up
    Put16(out, 1);
    Put16(out, 24);
    Put32(out, 0);  // uncompressed
    Put32(out, kPixelBytes);
    Put32(out, 2835);  // 72 dpi
    Put32(out, 2835);
    Put32(out, 0);
    Put32(out, 0);
    // Canvas row 0 is the top, so rows are written from the last one upward to match the positive
    // height.
    for (int row = kSignatureHeight - 1; row >= 0; --row) {
        for (int x = 0; x < kSignatureWidth; ++x)
            out.append(3, canvas.Ink(x, row) ? '\0' : '\xff');
        out.append(kRowBytes - kSignatureWidth * 3, '\0');
    }
    return out;
}

std::string Errno(const char *what, const std::string &path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

const std::string &SignatureBitmap() {
    // Built on first use; C++ static initialisation makes concurrent first callers wait for a
    // single build.
    static const std::string bitmap = BuildBitmap();
    return bitmap;
}

std::string WriteSignatureFile(const std::string &folder, const std::string &fileName) {
    static std::atomic<unsigned> counter{0};
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return "cannot create " + folder + ": " + ec.message();

    // folder is joined without a separator, so it must already end in one.
    const std::string target = folder + fileName;
    // The leading dot, the process id and a counter keep temporaries of different writers apart,
    // and O_EXCL makes creation fail rather than reuse an existing file.
    const std::string temp = folder + "." + fileName + ".tmp-" + std::to_string(getpid()) + "-" +
                             std::to_string(counter.fetch_add(1));
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return Errno("cannot create", temp);
    std::string_view rest = SignatureBitmap();
    while (!rest.empty()) {
        const ssize_t n = write(fd, rest.data(), rest.size());
        // Interrupted writes are retried, short writes advance through the rest, and a zero return
        // counts as failure so the loop cannot spin.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The message is built before close and unlink, either of which could change errno.
            const std::string error = Errno("cannot write", temp);
            close(fd);
            unlink(temp.c_str());
            return error;
        }
        rest.remove_prefix(size_t(n));
    }
    // A failed close can report a write error, so it is checked before the rename publishes the
    // file.
    if (close(fd) != 0) {
        const std::string error = Errno("cannot write", temp);
        unlink(temp.c_str());
        return error;
    }
    // The rename replaces any existing target in one step, which works because the temporary lives
    // in the same folder.
    if (rename(temp.c_str(), target.c_str()) != 0) {
        const std::string error = Errno("cannot rename onto", target);
        unlink(temp.c_str());
        return error;
    }
    return {};
}

}  // namespace kestrelon::sim

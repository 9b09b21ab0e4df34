#pragma once

#include <string>

namespace kestrelon::sim {

inline constexpr int kSignatureWidth = 346;
inline constexpr int kSignatureHeight = 84;

// A 24-bit bottom-up BMP file: white, with a black scribble across it. The same bytes every
// time; built once.
const std::string &SignatureBitmap();

// Writes the bitmap as folder + fileName through a temporary file in the same folder and a
// rename, so a reader sees either no file or the whole of it. Creates the folder if needed.
// Returns why it failed, or "".
std::string WriteSignatureFile(const std::string &folder, const std::string &fileName);

}  // namespace kestrelon::sim

// paths.h -- the loopback device's files under UTF-8 paths, on Windows through the wide
// functions, so that a Cyrillic path works whatever the machine's code page is.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

inline std::filesystem::path Utf8Path(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

inline std::FILE* OpenUtf8(const std::string& path, const char* mode) {
#ifdef _WIN32
  return _wfopen(Utf8Path(path).c_str(), Utf8Path(mode).c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

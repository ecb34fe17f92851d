// make_ico.cpp -- writes the program's icon as a Windows .ico file for the Win32 build's
// resources: make_ico FILE. Both images (16 and 32 pixels) from the icon's own picture data, each
// with a 16-colour palette and a transparency mask. Runs on the build machine.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "resources/resource.h"

namespace {

struct Image {
  int width = 0, height = 0;
  std::vector<uint32_t> palette;     // 0xRRGGBB, at most 16 entries
  std::vector<int> pixels;           // palette index per pixel, -1 transparent, top row first
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "make_ico: %s\n", what);
  std::exit(1);
}

// Reads a picture in the XPM text form: "w h colours 1", one line per colour, then the rows.
Image Parse(const char* const* xpm) {
  Image image;
  int colours = 0, perPixel = 0;
  if (std::sscanf(xpm[0], "%d %d %d %d", &image.width, &image.height, &colours, &perPixel) != 4 ||
      perPixel != 1 || colours < 1)
    Fail("unexpected picture header");
  std::map<char, int> index;
  for (int i = 0; i < colours; ++i) {
    const char* line = xpm[1 + i];
    const char* c = std::strstr(line + 1, " c ");
    if (!c) Fail("unexpected colour line");
    std::string value = c + 3;
    if (value == "None") {
      index[line[0]] = -1;
    } else if (value.size() == 7 && value[0] == '#') {
      index[line[0]] = static_cast<int>(image.palette.size());
      image.palette.push_back(static_cast<uint32_t>(std::strtoul(value.c_str() + 1, nullptr, 16)));
    } else {
      Fail("unexpected colour value");
    }
  }
  if (image.palette.size() > 16) Fail("more than 16 colours");
  image.palette.resize(16, 0);
  for (int y = 0; y < image.height; ++y) {
    const char* row = xpm[1 + colours + y];
    if (static_cast<int>(std::strlen(row)) != image.width) Fail("row of the wrong width");
    for (int x = 0; x < image.width; ++x) {
      auto it = index.find(row[x]);
      if (it == index.end()) Fail("unknown colour in a row");
      image.pixels.push_back(it->second);
    }
  }
  return image;
}

void Put16(std::vector<uint8_t>& out, unsigned v) {
  out.push_back(v & 0xFF);
  out.push_back((v >> 8) & 0xFF);
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// The image as a device-independent bitmap of 4 bits per pixel followed by its 1-bit mask, both
// bottom row first, rows padded to 32 bits.
std::vector<uint8_t> Bitmap(const Image& image) {
  const int colourRow = ((image.width * 4 + 31) / 32) * 4;
  const int maskRow = ((image.width + 31) / 32) * 4;
  std::vector<uint8_t> out;
  Put32(out, 40);
  Put32(out, static_cast<uint32_t>(image.width));
  Put32(out, static_cast<uint32_t>(image.height * 2));  // colour and mask together
  Put16(out, 1);
  Put16(out, 4);
  Put32(out, 0);
  Put32(out, static_cast<uint32_t>((colourRow + maskRow) * image.height));
  Put32(out, 0);
  Put32(out, 0);
  Put32(out, 16);
  Put32(out, 0);
  for (uint32_t rgb : image.palette) {
    out.push_back(rgb & 0xFF);
    out.push_back((rgb >> 8) & 0xFF);
    out.push_back((rgb >> 16) & 0xFF);
    out.push_back(0);
  }
  for (int y = image.height - 1; y >= 0; --y) {
    std::vector<uint8_t> row(static_cast<size_t>(colourRow), 0);
    for (int x = 0; x < image.width; ++x) {
      int p = image.pixels[static_cast<size_t>(y * image.width + x)];
      uint8_t v = static_cast<uint8_t>(p < 0 ? 0 : p);
      row[static_cast<size_t>(x / 2)] |= (x % 2 == 0) ? static_cast<uint8_t>(v << 4) : v;
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  for (int y = image.height - 1; y >= 0; --y) {
    std::vector<uint8_t> row(static_cast<size_t>(maskRow), 0);
    for (int x = 0; x < image.width; ++x)
      if (image.pixels[static_cast<size_t>(y * image.width + x)] < 0)
        row[static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_ico FILE\n");
    return 2;
  }
  const Image images[] = {Parse(kMainIcon.image16), Parse(kMainIcon.image32)};
  std::vector<std::vector<uint8_t>> bitmaps;
  for (const Image& image : images) bitmaps.push_back(Bitmap(image));

  std::vector<uint8_t> out;
  Put16(out, 0);
  Put16(out, 1);  // an icon
  Put16(out, 2);
  uint32_t offset = 6 + 16 * 2;
  for (size_t i = 0; i < 2; ++i) {
    out.push_back(static_cast<uint8_t>(images[i].width));
    out.push_back(static_cast<uint8_t>(images[i].height));
    out.push_back(16);  // colours
    out.push_back(0);
    Put16(out, 1);      // planes
    Put16(out, 4);      // bits per pixel
    Put32(out, static_cast<uint32_t>(bitmaps[i].size()));
    Put32(out, offset);
    offset += static_cast<uint32_t>(bitmaps[i].size());
  }
  for (const auto& b : bitmaps) out.insert(out.end(), b.begin(), b.end());

  FILE* f = std::fopen(argv[1], "wb");
  if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "make_ico: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}

"""bmp2png.py BMP PNG [--trim] -- turns the driver's 24-bit picture of the window into a PNG file;
--trim drops the black rows and columns at its edges (where no window manager drew a frame)."""
import struct
import sys
import zlib


def trim(rows, width):
    """Rows of RGB bytes without the all-black rows and columns around the picture."""
    def black(pixels):
        return not any(pixels)
    while rows and black(rows[0]):
        rows = rows[1:]
    while rows and black(rows[-1]):
        rows = rows[:-1]
    left = 0
    while left < width - 1 and all(black(r[left * 3:left * 3 + 3]) for r in rows):
        left += 1
    right = width
    while right > left + 1 and all(black(r[right * 3 - 3:right * 3]) for r in rows):
        right -= 1
    return [r[left * 3:right * 3] for r in rows], right - left


def main(source, target, trimmed=False):
    data = open(source, "rb").read()
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height = struct.unpack_from("<ii", data, 18)
    stride = (width * 3 + 3) & ~3
    rows = []
    for y in range(abs(height)):
        # Bottom row first in the file, blue-green-red in each pixel.
        start = offset + (abs(height) - 1 - y) * stride if height > 0 else offset + y * stride
        row = data[start:start + width * 3]
        rgb = bytearray(len(row))
        rgb[0::3], rgb[1::3], rgb[2::3] = row[2::3], row[1::3], row[0::3]
        rows.append(bytes(rgb))
    height = abs(height)
    if trimmed:
        rows, width = trim(rows, width)
        height = len(rows)
    rows = [b"\0" + r for r in rows]

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b"")
    open(target, "wb").write(png)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], "--trim" in sys.argv[3:])

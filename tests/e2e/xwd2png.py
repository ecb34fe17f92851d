"""xwd2png.py XWD PNG -- turns xwd's dump of a 24- or 32-bit TrueColor window into a PNG file."""
import struct
import sys
import zlib


def convert(source, target):
    data = open(source, "rb").read()
    fields = struct.unpack_from(">25I", data, 0)
    header_size, _, pixmap_format, _, width, height = fields[:6]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    masks, ncolors = fields[14:17], fields[19]
    if pixmap_format != 2 or bits_per_pixel not in (24, 32):
        raise SystemExit("xwd2png: only 24- and 32-bit ZPixmap dumps")
    step = bits_per_pixel // 8
    shifts = [(m & -m).bit_length() - 1 for m in masks]
    start = header_size + ncolors * 12
    rows = []
    for y in range(height):
        line = data[start + y * bytes_per_line:start + y * bytes_per_line + width * step]
        rgb = bytearray(width * 3)
        for x in range(width):
            pixel = int.from_bytes(line[x * step:(x + 1) * step], "little" if byte_order == 0 else "big")
            for c in range(3):
                rgb[x * 3 + c] = (pixel & masks[c]) >> shifts[c]
        rows.append(b"\0" + bytes(rgb))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))
    with open(target, "wb") as f:
        f.write(png)
    return width, height


if __name__ == "__main__":
    convert(sys.argv[1], sys.argv[2])

# Reads an xwd dump (24 or 32 bits a pixel: a window, or the whole screen): `pixel FILE X Y` prints
# RRGGBB; `first FILE X Y0 Y1 RRGGBB` the first row of that colour in a column; `dark FILE X0 Y0 X1
# Y1` how many pixels of the rectangle are dark (every channel below 0x60: the ink of dark text,
# smoothed or not); `light FILE X0 Y0 X1 Y1` how many are light (every channel above 0xA0: the ink of
# light text); `region FILE X0 Y0 X1 Y1` a digest of the rectangle.
import hashlib, struct, sys
data = open(sys.argv[2], "rb").read()
h = struct.unpack(">25I", data[:100])
header_size, width, height, byte_order, bpp, bpl, ncolors = h[0], h[4], h[5], h[7], h[11], h[12], h[19]
if bpp not in (24, 32):
    sys.exit("unexpected %d bits per pixel" % bpp)
size = bpp // 8
start = header_size + ncolors * 12
def pixel(x, y):
    at = start + y * bpl + x * size
    b = data[at:at + size]
    value = int.from_bytes(b, "little" if byte_order == 0 else "big")
    return "%06X" % (value & 0xFFFFFF)
if sys.argv[1] == "pixel":
    print(pixel(int(sys.argv[3]), int(sys.argv[4])))
elif sys.argv[1] == "first":
    # `first FILE X Y0 Y1 RRGGBB`: the first y in [Y0, Y1] whose pixel at X has that colour.
    x, y0, y1 = map(int, sys.argv[3:6])
    found = [y for y in range(y0, y1 + 1) if pixel(x, y) == sys.argv[6].upper()]
    if not found:
        sys.exit(1)
    print(found[0])
elif sys.argv[1] == "dark":
    x0, y0, x1, y1 = map(int, sys.argv[3:7])
    print(sum(1 for y in range(y0, y1) for x in range(x0, x1) if max(bytes.fromhex(pixel(x, y))) < 0x60))
elif sys.argv[1] == "light":
    x0, y0, x1, y1 = map(int, sys.argv[3:7])
    print(sum(1 for y in range(y0, y1) for x in range(x0, x1) if min(bytes.fromhex(pixel(x, y))) > 0xA0))
else:
    x0, y0, x1, y1 = map(int, sys.argv[3:7])
    digest = hashlib.md5()
    for y in range(y0, y1):
        for x in range(x0, x1):
            digest.update(pixel(x, y).encode())
    print(digest.hexdigest())
